// A loopback stand-in for the ChatGPT backend of the Codex CLI, for offline tests, served over
// HTTPS with the certificate and key files named by its second and third arguments (made for
// the test run by a test authority that the CLI is told to trust). It prints its port on the
// first line of standard output and appends every request it gets to the log file named by its
// first argument (JSON lines: method, url, body).
//
// The workspace routing check (GET .../wham/accounts/check, which newer CLIs make before they
// answer "account/read" for a ChatGPT sign-in) is answered with the account the CLI names, its
// backend being this endpoint itself.
//
// Each model turn runs in two steps: the first request is answered with a call of the
// creation-context tool, the request that carries the tool's output with the final message,
// streamed in pieces, and token usage. A turn whose user message is a JSON object
// {"toolCall": {"namespace", "name", "arguments"}} asks for that call instead, and its final
// message is "answered: " followed by the tool's output as the model received it.
import fs from 'node:fs';
import https from 'node:https';

const [log, certificate, key] = process.argv.slice(2);
const finalText = JSON.stringify({title: '角色草稿', content: '来自 tavik_creation_context 的内容/完整'});

function usage(input, output) {
  return {
    input_tokens: input,
    input_tokens_details: {cached_tokens: 4},
    output_tokens: output,
    output_tokens_details: {reasoning_tokens: 2},
    total_tokens: input + output,
  };
}

function stream(res, events) {
  res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
  for (const event of events) res.write(`event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
  res.end();
}

// The call a user message asks for, or none.
function scriptedCall(input) {
  for (const item of input) {
    if (item.type !== 'message' || item.role !== 'user') continue;
    for (const part of item.content || []) {
      try {
        const asked = JSON.parse(part.text);
        if (asked && typeof asked.toolCall === 'object') return asked.toolCall;
      } catch {
        // not a script: an ordinary message
      }
    }
  }
  return null;
}

let responses = 0;
function answer(request, res) {
  const id = `resp_${++responses}`;
  const input = request.input || [];
  const scripted = scriptedCall(input);
  const output = input.find((item) => item.type === 'function_call_output');
  if (!output) {
    const call = {
      type: 'function_call', id: `fc_${responses}`, call_id: 'call_context', namespace: 'mcp__tavik',
      name: 'tavik_creation_context', arguments: '{}', status: 'completed',
    };
    if (scripted) {
      Object.assign(call, {call_id: 'call_scripted', namespace: scripted.namespace,
                           name: scripted.name, arguments: JSON.stringify(scripted.arguments || {})});
    }
    stream(res, [
      {type: 'response.created', response: {id}},
      {type: 'response.output_item.added', output_index: 0, item: {...call, arguments: ''}},
      {type: 'response.output_item.done', output_index: 0, item: call},
      {type: 'response.completed', response: {id, usage: usage(40, 6)}},
    ]);
    return;
  }
  const message = (text) => ({type: 'message', id: 'msg_final', role: 'assistant', status: 'completed',
                              content: [{type: 'output_text', text, annotations: []}]});
  // The CLI hands a tool's output over as text or as a list of text parts.
  const received = () => (typeof output.output === 'string'
    ? output.output : (output.output || []).map((part) => part.text ?? '').join('\n'));
  const text = scripted ? `answered: ${received()}` : finalText;
  const half = Math.floor(text.length / 2);
  stream(res, [
    {type: 'response.created', response: {id}},
    {type: 'response.output_item.added', output_index: 0, item: message('')},
    {type: 'response.output_text.delta', output_index: 0, content_index: 0, item_id: 'msg_final',
     delta: text.slice(0, half)},
    {type: 'response.output_text.delta', output_index: 0, content_index: 0, item_id: 'msg_final',
     delta: text.slice(half)},
    {type: 'response.output_item.done', output_index: 0, item: message(text)},
    {type: 'response.completed', response: {id, usage: usage(90, 30)}},
  ]);
}

// The routing check's answer: the account the CLI asked about, served from here.
function accounts(req, res) {
  const id = req.headers['chatgpt-account-id'] || '';
  res.writeHead(200, {'content-type': 'application/json'});
  res.end(JSON.stringify({
    accounts: [{id, workspace_backend_origin: `https://127.0.0.1:${server.address().port}`,
                account_routing_override: 'NO_CONSTRAINT'}],
    account_ordering: [id],
  }));
}

const options = {cert: fs.readFileSync(certificate), key: fs.readFileSync(key)};
const server = https.createServer(options, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    fs.appendFileSync(log, JSON.stringify({method: req.method, url: req.url, body}) + '\n');
    if (req.method === 'POST' && req.url.split('?')[0].endsWith('/responses')) {
      answer(JSON.parse(body), res);
      return;
    }
    if (req.method === 'GET' && req.url.split('?')[0].endsWith('/wham/accounts/check')) {
      accounts(req, res);
      return;
    }
    res.writeHead(404, {'content-type': 'application/json'});
    res.end('{"error":"not served offline"}');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
