#!/usr/bin/env node
// Asks the service about addresses, one connection per query, and prints each answer as
// "STATUS BODY" (the body's CR LF shown as " | ").
//
//     node ask.mjs [--host H] [--port N] QUERY...     e.g. node ask.mjs url=http://www.example.com/
//
// The service speaks HTTP/1.0 with one request per connection: the answer ends when the service
// closes the connection. Its status line has no reason phrase ("HTTP/1.0 204"), and a 204 answer
// carries the body "0", which Node's http module rejects ("Parse Error: Data after
// `Connection: close`"). A plain socket that reads up to the close copes with every answer.
import net from 'node:net';

export function ask(query, { host = '127.0.0.1', port = 21322, timeoutMs = 10000 } = {}) {
  const target = query.startsWith('/') ? query : '/' + query;
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.createConnection({ host, port }, () => {
      socket.end(`GET ${target} HTTP/1.0\r\n\r\n`);
    });
    socket.setTimeout(timeoutMs, () => socket.destroy(new Error('no answer in time')));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('close', () => {
      const answer = Buffer.concat(chunks).toString('latin1');
      if (answer === '') {
        reject(new Error('closed without an answer (malformed request or a limit passed)'));
        return;
      }
      const end = answer.indexOf('\r\n\r\n');
      const head = end < 0 ? answer : answer.slice(0, end);
      const body = end < 0 ? '' : answer.slice(end + 4);
      const statusLine = head.split('\r\n')[0]; // "HTTP/1.0 200": no reason phrase
      resolve({ status: Number(statusLine.split(' ')[1]), body });
    });
  });
}

async function main(argv) {
  let host = '127.0.0.1';
  let port = 21322;
  const queries = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--host') host = argv[++i];
    else if (argv[i] === '--port') port = Number(argv[++i]);
    else queries.push(argv[i]);
  }
  for (const q of queries) {
    const { status, body } = await ask(q, { host, port });
    console.log(`${status} ${body.replaceAll('\r\n', ' | ')}`);
  }
}

main(process.argv.slice(2)).catch((e) => {
  console.error(e.message);
  process.exit(1);
});
