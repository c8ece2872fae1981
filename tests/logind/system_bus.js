// A private system bus with a stand-in login manager for a Node test
// (tests/logind/system_bus.py): one unlocked, active session of this user,
// the session of this Node process and of every process it starts. Give the
// processes under test DBUS_SYSTEM_BUS_ADDRESS: bus.address (and no
// DBUS_SESSION_BUS_ADDRESS), so none of them reaches the machine's own bus.
//
//   const bus = await startSystemBus();
//   await bus.command('locked 1');   // 'ok', or throws with the error line
//   bus.stop();
'use strict';

const { spawn } = require('child_process');
const path = require('path');
const readline = require('readline');

// Options: { session: false } (no login session), { locked: true },
// { active: false }.
async function startSystemBus({ session = true, locked = false, active = true } = {}) {
  const args = [path.join(__dirname, 'system_bus.py')];
  if (!session) args.push('--no-session');
  if (locked) args.push('--locked');
  if (!active) args.push('--inactive');
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn('/usr/bin/python3', args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const rl = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  rl.on('line', (line) => (waiting.length ? waiting.shift()(line) : early.push(line)));
  const nextLine = () =>
    new Promise((resolve, reject) => {
      if (early.length) return resolve(early.shift());
      const timer = setTimeout(() => reject(new Error('the private system bus did not answer')), 30000);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const first = await Promise.race([nextLine(), exited.then((c) => 'exited ' + c)]);
  if (!first.startsWith('address ') || (await nextLine()) !== 'ready') {
    child.kill('SIGTERM');
    throw new Error('the private system bus did not start: ' + first);
  }
  return {
    address: first.slice('address '.length),
    async command(line) {
      child.stdin.write(line + '\n');
      const answer = await nextLine();
      if (!answer.startsWith('ok')) throw new Error(line + ': ' + answer);
      return answer;
    },
    // Stops the login manager and the bus; resolves once they are gone.
    stop() {
      child.stdin.end();
      return exited;
    },
  };
}

module.exports = { startSystemBus };
