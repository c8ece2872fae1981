// Drives headless Chromium (Debian's /usr/bin/chromium through playwright-core)
// with the controller's page (page.mjs). Each page is its own browser
// context, so two controllers in one browser share nothing.
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const lkDist = path.join(__dirname, '..', '..', 'node_modules', 'livekit-client', 'dist');

function serveStatic() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://page');
    let file;
    if (url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><meta charset="utf-8"><script type="module" src="/page.mjs"></script><body></body>');
      return;
    }
    if (url.pathname === '/page.mjs') file = path.join(__dirname, 'page.mjs');
    else if (url.pathname.startsWith('/lk/')) file = path.join(lkDist, path.basename(url.pathname));
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/javascript' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function launch() {
  const server = await serveStatic();
  const browser = await chromium.launch({
    executablePath: process.env.KA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const origin = 'http://127.0.0.1:' + server.address().port;
  return {
    browser,
    async page() {
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      const page = await context.newPage();
      page.on('console', (m) => {
        if (process.env.KA_ROOM_DEBUG) console.error('[page]', m.text());
      });
      await page.goto(origin + '/');
      await page.waitForFunction(() => !!window.ka);
      return page;
    },
    async close() {
      await browser.close();
      server.close();
    },
  };
}

module.exports = { launch };
