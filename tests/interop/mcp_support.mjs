// Shared pieces of the MCP interop scripts: where the built programs are, temporary folders,
// the real SDK client over stdio, and a scripted application socket.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = path.dirname(new URL(import.meta.url).pathname);
export const sourceDir = process.env.VELMIRA_SOURCE_DIR ?? path.resolve(here, '../..');
export const buildDir = process.env.VELMIRA_BUILD_DIR ?? path.join(sourceDir, 'build');
export const resources = path.join(buildDir, 'Velmira.app/Contents/Resources');
// The tool lists as the build placed them in the bundle.
export const agentData = path.join(resources, 'Agent');

export function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmira-interop-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts `program` with `args` under the SDK client and completes the initialisation.
export async function connect(program, args) {
  const transport = new StdioClientTransport({ command: program, args, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', chunk => { stderr += chunk; });
  const client = new Client({ name: 'velmira-interop', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    async close() {
      await client.close();
      assert.equal(stderr, '', 'the server writes nothing to standard error');
    },
  };
}

// A stand-in for the running application's agent socket: every connection carries one request
// line, which `answer` turns into the reply object (or null to drop the connection). Replies
// are preceded by heartbeat spaces, as the application sends them while the page works.
export async function scriptedApplication(socketPath, answer) {
  const requests = [];
  const server = net.createServer(socket => {
    let gathered = '';
    socket.on('data', chunk => {
      gathered += chunk;
      const end = gathered.indexOf('\n');
      if (end < 0) return;
      const request = JSON.parse(gathered.slice(0, end));
      requests.push(request);
      const reply = answer(request);
      if (reply === null) {
        socket.destroy();
        return;
      }
      socket.write('   ');
      socket.end(JSON.stringify(reply) + '\n');
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, resolve);
  });
  return {
    requests,
    close: () => new Promise(resolve => server.close(resolve)),
  };
}

export async function waitFor(predicate, what, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise(resolve => setTimeout(resolve, 10));
  }
}

export function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}
