// The bundle's two tool lists, read as the real client reads a "tools/list" result.
import assert from 'node:assert/strict';
import path from 'node:path';
import { ListToolsResultSchema, ToolSchema } from '@modelcontextprotocol/sdk/types.js';
import { agentData, readJson } from './mcp_support.mjs';

const controlPreapproved = ['connections', 'status', 'global_plans', 'read_global_plan', 'connect',
  'project_context', 'sources', 'provide', 'locate', 'read_skill_file', 'claim_work',
  'finish_work', 'workflow_step', 'record_outcome', 'audit', 'search_memories'];
const antigravityPermitted = ['global_plans', 'read_global_plan', 'connections', 'connect',
  'project_context', 'provide', 'sources', 'locate', 'read_plan_file', 'read_skill_file',
  'workflow_step', 'record_outcome', 'audit'];

function check(file) {
  const tools = readJson(path.join(agentData, file));
  assert.ok(Array.isArray(tools), `${file} is an array`);
  ListToolsResultSchema.parse({ tools });
  for (const tool of tools) {
    const parsed = ToolSchema.safeParse(tool);
    assert.ok(parsed.success, `${file} ${tool.name}: ${parsed.error}`);
    assert.match(tool.name, /^velmira_[a-z_]+$/);
    assert.equal(tool.inputSchema.type, 'object', `${tool.name} takes an object`);
    // The client would check refusals against an output schema and turn them into errors.
    assert.ok(!('outputSchema' in tool), `${tool.name} has no outputSchema`);
    for (const key of tool.inputSchema.required ?? []) {
      assert.ok(key in tool.inputSchema.properties, `${tool.name} describes ${key}`);
    }
  }
  const names = tools.map(tool => tool.name.slice('velmira_'.length));
  assert.equal(new Set(names).size, names.length, `${file} names each tool once`);
  return names;
}

const control = check('agent-tools.json');
for (const name of controlPreapproved) assert.ok(control.includes(name), `agent-tools lists ${name}`);
const antigravity = check('antigravity-tools.json');
assert.deepEqual([...antigravity].sort(), [...antigravityPermitted].sort(),
  'antigravity-tools lists exactly the operations the Antigravity agent permits');
console.log('tool lists: ok');
