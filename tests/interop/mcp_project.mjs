// velmira-project-mcp under the real MCP client, against a scripted application socket.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { agentData, connect, readJson, resources, scriptedApplication, tempDir, waitFor }
  from './mcp_support.mjs';

const program = path.join(resources, 'Agent/velmira-project-mcp');
const notConnected = [{ type: 'text', text: 'VELMIRA_DESKTOP_NOT_CONNECTED' }];

// The application answers by tool name, as its page would.
function answer(request) {
  switch (request.name) {
    case 'antigravity_client_ready': return { ok: true };
    case 'tavik_connections':
      return { ok: true, connections: [{ connectionId: 'c-1', name: 'Velmira Desktop',
        libraryId: 'lib/1', state: 'paired' }] };
    case 'tavik_status': return { ok: false, error: 'PAIRING_REVOKED' };
    case 'tavik_project_context': return { rules: ['a/b'] };  // no "ok": not an error
    case 'tavik_audit': return null;  // the application drops the connection
    default: return { ok: false, error: 'INVALID_TOOL' };
  }
}

async function serve(toolsName, list) {
  const dir = tempDir();
  fs.chmodSync(dir, 0o700);
  const tools = path.join(dir, toolsName);
  fs.copyFileSync(path.join(agentData, list), tools);
  const socket = path.join(dir, 'control.sock');
  const application = await scriptedApplication(socket, answer);
  const server = await connect(program, ['--socket', socket, '--tools', tools]);
  return { application, server, client: server.client, tools: readJson(tools), socket };
}

// The default (Codex) mode: the bundle's agent tool list installed as bin/tools.json.
{
  const { application, server, client, tools } = await serve('tools.json', 'agent-tools.json');
  assert.deepEqual(client.getServerVersion(), { name: 'velmira-desktop', version: '1.1.3' });
  assert.match(client.getInstructions(), /^Use the open Velmira desktop library\./);
  assert.deepEqual((await client.listTools()).tools, tools);

  let result = await client.callTool({ name: 'velmira_connections', arguments: {} });
  assert.equal(result.isError, false);
  assert.equal(result.structuredContent.connections[0].libraryId, 'lib/1');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);

  // A host may call the socket's own names too.
  result = await client.callTool({ name: 'tavik_status', arguments: { connectionId: 'c-1' } });
  assert.equal(result.isError, true);
  assert.deepEqual(result.structuredContent, { ok: false, error: 'PAIRING_REVOKED' });

  result = await client.callTool({ name: 'velmira_project_context', arguments: { threadId: 't' } });
  assert.equal(result.isError, false);
  assert.deepEqual(result.structuredContent, { rules: ['a/b'] });

  result = await client.callTool({ name: 'velmira_audit', arguments: {} });
  assert.deepEqual(result, { content: notConnected, isError: true });
  result = await client.callTool({ name: 'velmira_not_listed', arguments: {} });
  assert.deepEqual(result, { content: notConnected, isError: true });

  assert.deepEqual(application.requests, [
    { name: 'tavik_connections', arguments: {} },
    { name: 'tavik_status', arguments: { connectionId: 'c-1' } },
    { name: 'tavik_project_context', arguments: { threadId: 't' } },
    { name: 'tavik_audit', arguments: {} },
  ], 'one request per listed call, no client key, no readiness call');

  // The application quits: calls fail, the server keeps serving.
  await application.close();
  result = await client.callTool({ name: 'velmira_connections', arguments: {} });
  assert.deepEqual(result, { content: notConnected, isError: true });
  assert.deepEqual(await client.ping(), {});
  await server.close();
}

// Antigravity mode: switched on by the tool list's installed name.
{
  const { application, server, client, tools } =
    await serve('antigravity-tools.json', 'antigravity-tools.json');
  assert.deepEqual(client.getServerVersion(), { name: 'velmira-antigravity', version: '1.1.3' });
  assert.equal(application.requests.length, 0, 'no readiness call before "tools/list"');
  assert.deepEqual((await client.listTools()).tools, tools);
  await waitFor(() => application.requests.length >= 1, 'the readiness call');
  assert.deepEqual(application.requests[0],
    { name: 'antigravity_client_ready', client: 'velmira-antigravity', arguments: {} });

  await client.listTools();
  const result = await client.callTool({ name: 'velmira_connections', arguments: {} });
  assert.equal(result.isError, false);
  const calls = application.requests.filter(r => r.name !== 'antigravity_client_ready');
  assert.deepEqual(calls,
    [{ name: 'tavik_connections', arguments: {}, client: 'velmira-antigravity' }]);
  assert.equal(application.requests.length, 2, 'a second "tools/list" starts no second timer');
  await application.close();
  await server.close();
}
console.log('project server: ok');
