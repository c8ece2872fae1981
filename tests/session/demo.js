// The demo: two whole sessions, each step printed as it happens with the
// time since the start. First the paired account's own session; then an
// attended one, which the person at the machine allows with their own
// clicks on the ask window and ends with the banner's end button. Pictures
// written: frame.png and attended-frame.png, frames the controller
// decrypted (the session banner shows in both), and ask.png and
// ask-choose.png, the ask window as the X screen showed it. Run by
// scripts/demo inside the test network namespace.
'use strict';

const fs = require('fs');
const path = require('path');
const { runSession, runAttended, stopAll } = require('./session');

const out = process.argv[2] || path.join(process.cwd(), 'demo-output');
fs.mkdirSync(out, { recursive: true });
const start = Date.now();
const log = (text) => console.log('[' + ((Date.now() - start) / 1000).toFixed(1).padStart(5) + ' s] ' + text);

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    log('interrupted; stopping everything');
    await stopAll();
    process.exit(130);
  });
}

async function main() {
  log('the account\'s own session');
  const own = await runSession({ log, pictures: out });
  log('done: ' + own.frames + ' frames decrypted, pointer at ' + own.pointer.join(',') + ', session ended "' + own.ended + '"');
  log('an attended session');
  const attended = await runAttended({ log, pictures: out });
  log('done: ' + attended.frames + ' frames decrypted, session ended "' + attended.ended + '"');
  const drawn = fs.readdirSync(out).filter((f) => f.endsWith('.png')).sort();
  log('pictures in ' + out + ': ' + drawn.join(', '));
}

main()
  .then(() => process.exit(0))
  .catch(async (e) => {
    log('failed: ' + (e && e.message ? e.message : e));
    await stopAll();
    process.exit(1);
  });
