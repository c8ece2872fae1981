// Drives headless Chromium (Debian's /usr/bin/chromium through playwright-core)
// with the controller's page (page.mjs and controller.mjs). The page is
// served from memory under the service's web origin (KA_WEB_ORIGIN, by
// default "https://kivo.example") through request routing, so passkey
// ceremonies run at the origin and relying party the Mac accepts; nothing
// is fetched from the network for it. Each page is its own browser context,
// so two controllers in one browser share nothing.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const lkDist = path.join(__dirname, '..', '..', 'node_modules', 'livekit-client', 'dist');
const WEB_ORIGIN = process.env.KA_WEB_ORIGIN || 'https://kivo.example';
const RP_ID = process.env.KA_RP_ID || 'kivo.example';

const PAGE = '<!doctype html><meta charset="utf-8"><script type="module" src="/page.mjs"></script><body></body>';

// The file behind a path of the page's origin, or null.
function fileOf(pathname) {
  if (pathname === '/page.mjs' || pathname === '/controller.mjs') return path.join(__dirname, pathname.slice(1));
  if (pathname.startsWith('/lk/')) return path.join(lkDist, path.basename(pathname));
  return null;
}

async function serve(route) {
  const url = new URL(route.request().url());
  if (url.pathname === '/') return route.fulfill({ status: 200, contentType: 'text/html', body: PAGE });
  const file = fileOf(url.pathname);
  if (!file || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
  return route.fulfill({ status: 200, contentType: 'text/javascript', body: fs.readFileSync(file) });
}

// options.origin: the origin the page is served under.
async function launch({ origin = WEB_ORIGIN } = {}) {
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
      // The page's origin is a public name while the local room listens on a
      // private test address over plain ws://.
      '--disable-features=LocalNetworkAccessChecks',
      '--allow-running-insecure-content',
    ],
  });
  return {
    browser,
    origin,
    rpId: RP_ID,
    async page() {
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      await context.route(origin + '/**', serve);
      const page = await context.newPage();
      page.on('console', (m) => {
        if (process.env.KA_ROOM_DEBUG) console.error('[page]', m.text());
      });
      await page.goto(origin + '/');
      await page.waitForFunction(() => !!window.ka);
      return page;
    },
    // A virtual platform authenticator (resident keys, user verification,
    // presence simulated) for the page's context; gives its id.
    async authenticator(page) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('WebAuthn.enable', { enableUI: false });
      const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
        options: {
          protocol: 'ctap2',
          transport: 'internal',
          hasResidentKey: true,
          hasUserVerification: true,
          isUserVerified: true,
          automaticPresenceSimulation: true,
        },
      });
      return { cdp, authenticatorId };
    },
    async close() {
      await browser.close();
    },
  };
}

module.exports = { launch, WEB_ORIGIN, RP_ID };
