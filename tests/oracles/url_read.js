// Reads a JSON array of URL texts on standard input and prints, for each, how
// the WHATWG URL reader of Node sees it: null when it does not parse, else
// its protocol, user name, password, host name and port.
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const texts = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const out = texts.map((t) => {
    try {
      const u = new URL(t);
      return { protocol: u.protocol, username: u.username, password: u.password, hostname: u.hostname, port: u.port };
    } catch (e) {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(out));
});
