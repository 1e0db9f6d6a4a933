// velmira-creation-context under the real MCP client.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { connect, resources, tempDir } from './mcp_support.mjs';

const failureText = '没有可读取的创建请求；请停止，不要猜测内容。';
const dir = tempDir();
const contextFile = path.join(dir, 'context.json');
const context = '{"requestId":"req-1","goal":"写一份方法论","resources":[{"path":"a/b.md"}]}\n';
fs.writeFileSync(contextFile, context);

const server = await connect(path.join(resources, 'AI/velmira-creation-context'),
  ['--creation-context', contextFile]);
const { client } = server;
assert.deepEqual(client.getServerVersion(), { name: 'tavik-creation', version: '1.0.0' });
assert.deepEqual(client.getServerCapabilities(), { tools: {} });
assert.match(client.getInstructions(), /^Only the explicitly submitted Tavik creation/);

const { tools } = await client.listTools();
assert.deepEqual(tools.map(tool => tool.name), ['tavik_creation_context']);
assert.deepEqual(tools[0].inputSchema, { type: 'object', properties: {}, additionalProperties: false });
assert.equal(tools[0].annotations.readOnlyHint, true);

let result = await client.callTool({ name: 'tavik_creation_context', arguments: {} });
assert.equal(result.isError, false);
assert.deepEqual(result.structuredContent, JSON.parse(context));
assert.deepEqual(result.content, [{ type: 'text', text: context }]);

// The file is read at every call: a replaced file is served new, a removed one refused.
fs.writeFileSync(contextFile, '{"requestId":"req-2"}');
result = await client.callTool({ name: 'tavik_creation_context' });
assert.deepEqual(result.structuredContent, { requestId: 'req-2' });
fs.rmSync(contextFile);
result = await client.callTool({ name: 'tavik_creation_context' });
assert.equal(result.isError, true);
assert.deepEqual(result.content, [{ type: 'text', text: failureText }]);

result = await client.callTool({ name: 'tavik_creation_context', arguments: { x: 1 } });
assert.equal(result.isError, true);
assert.deepEqual(await client.ping(), {});

await server.close();
console.log('creation context: ok');
