// The administrator's second factor in a real browser: the page's own QR encoder read back
// by zbarimg, enrolment from the Security tab (key, QR code, first code, recovery codes
// shown once with Copy), sign-in asking for a code after the password (a wrong one, the
// right one, a recovery code), and turning it off. Codes are computed here with node's
// crypto from the key the page shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  ADMIN_USER, ADMIN_PASSWORD, startServer, launchBrowser, newPage, openSignedIn, assertNoProblems, screenshot,
} from './lib/harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const toast = (page, text) => page.getByRole('status').filter({ hasText: text });

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of text) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

function hotp(key, counter) {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const mac = crypto.createHmac('sha1', key).update(message).digest();
  const offset = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, '0');
}

// Codes the server takes once each: a step above the last one spent, which stays inside
// the server's ±1 window for at least ten seconds from now (the browser is slow to send).
class Authenticator {
  constructor(secret) {
    this.key = base32Decode(secret);
    this.lastStep = 0;
  }

  async nextCode() {
    for (;;) {
      const t = Date.now() / 1000;
      const current = Math.floor(t / 30);
      const left = 30 - (t % 30);
      const step = Math.max(this.lastStep + 1, left > 10 ? current : current + 1);
      if (step <= current + 1) {
        this.lastStep = step;
        return hotp(this.key, step);
      }
      await sleep((left + 0.2) * 1000);
    }
  }

  // Well-formed but outside the window.
  wrongCode() {
    return hotp(this.key, Math.floor(Date.now() / 30000) + 5);
  }
}

// What zbarimg reads from a screenshot of the element.
async function readQr(locator, name) {
  const dir = process.env.TWQL_BROWSER_ARTIFACTS;
  const file = path.join(dir, `${name}.png`);
  fs.mkdirSync(dir, { recursive: true });
  await locator.screenshot({ path: file });
  return execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

test('the QR encoder of the pages reads back as the text it was given', async () => {
  const page = await newPage(browser, server);
  await openSignedIn(page, server, '/dashboard');
  const texts = [
    'a',
    'otpauth://totp/Tarnwell%20Quayline:admin?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Tarnwell%20Quayline&algorithm=SHA1&digits=6&period=30',
    // Versions from 7 up carry version information; from 10 a 16-bit length.
    'x'.repeat(150),
    'y'.repeat(400),
  ];
  for (const [i, text] of texts.entries()) {
    // In a modal dialog: the top layer, above the page's fixed side bar.
    await page.evaluate(([id, t]) => {
      const canvas = document.createElement('canvas');
      canvas.id = id;
      const dialog = document.createElement('dialog');
      dialog.append(canvas);
      document.body.append(dialog);
      dialog.showModal();
      QR.draw(canvas, t, 4);
    }, [`qr-check-${i}`, text]);
    assert.equal(await readQr(page.locator(`#qr-check-${i}`), `qr-check-${i}`), text);
    await page.locator(`#qr-check-${i}`).evaluate((canvas) => canvas.closest('dialog').remove());
  }
  const tooLong = await page.evaluate(() => { try { QR.encode('z'.repeat(413)); return 'drawn'; } catch (e) { return e.message; } });
  assert.equal(tooLong, 'text too long for a QR code');
  assertNoProblems(page);
  await page.context().close();
});

test('enrolment from the Security tab, then sign-in with a code or a recovery code, then off', async () => {
  const page = await newPage(browser, server, { permissions: ['clipboard-read', 'clipboard-write'] });
  await openSignedIn(page, server, '/dashboard?tab=security');
  const stateText = page.locator('#totp-state');
  await stateText.filter({ hasText: /^Off/ }).waitFor();
  assert.equal(await page.locator('#totp-off-form').isHidden(), true);

  await page.getByRole('button', { name: 'Set Up Authenticator' }).click();
  const secretText = page.locator('#totp-secret');
  await secretText.filter({ hasText: /^[A-Z2-7]{32}$/ }).waitFor();
  const secret = await secretText.textContent();
  const uri = `otpauth://totp/Tarnwell%20Quayline:${ADMIN_USER}?secret=${secret}` +
    '&issuer=Tarnwell%20Quayline&algorithm=SHA1&digits=6&period=30';
  assert.equal(await readQr(page.getByRole('img', { name: 'QR code of the authenticator key' }), 'totp-enrol-qr'), uri);
  await screenshot(page, 'security-totp-enrol');

  const app = new Authenticator(secret);
  const codeField = page.getByLabel('Code from the app', { exact: true });
  await codeField.fill(app.wrongCode());
  await page.getByRole('button', { name: 'Turn On' }).click();
  await toast(page, 'Error: invalid one-time code').waitFor();
  assert.equal(new URL(page.url()).pathname, '/dashboard');

  await codeField.fill(await app.nextCode());
  await page.getByRole('button', { name: 'Turn On' }).click();
  const codesBox = page.locator('#totp-recovery-codes');
  await codesBox.filter({ hasText: /-/ }).waitFor();
  const recovery = (await codesBox.textContent()).split('\n');
  assert.equal(recovery.length, 10);
  for (const code of recovery) assert.match(code, /^[a-z2-7]{4}(-[a-z2-7]{4}){3}$/);
  await stateText.filter({ hasText: /^On/ }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Set Up Authenticator' }).isHidden(), true);
  assert.equal(await page.locator('#totp-enrol').isHidden(), true);
  assert.equal(await secretText.textContent(), '');
  await screenshot(page, 'security-totp-recovery-codes');
  await page.getByRole('button', { name: 'Copy', exact: true }).click();
  await toast(page, 'Recovery codes copied').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), recovery.join('\n'));
  await page.getByRole('button', { name: 'I Have Saved Them' }).click();
  assert.equal(await page.locator('#totp-recovery').isHidden(), true);
  assert.equal(await codesBox.textContent(), '');
  assertNoProblems(page, { allow: [/status of 401/] });

  // The sign-in page asks for the code after the password.
  async function signInPage() {
    const p = await newPage(browser, server);
    await p.goto(`${server.url}/login`);
    await p.getByLabel('Username').fill(ADMIN_USER);
    await p.getByLabel('Password').fill(ADMIN_PASSWORD);
    await p.getByRole('button', { name: 'Login' }).click();
    await p.getByRole('alert').filter({ hasText: 'Enter the code from your authenticator app' }).waitFor();
    return p;
  }
  const login = await signInPage();
  const oneTime = login.getByLabel('One-time code');
  assert.equal(await oneTime.evaluate((e) => e === document.activeElement), true);
  await screenshot(login, 'login-totp');
  await oneTime.fill(app.wrongCode());
  await login.getByRole('button', { name: 'Login' }).click();
  await login.getByRole('alert').filter({ hasText: 'invalid one-time code' }).waitFor();
  assert.equal(await oneTime.inputValue(), '');
  await oneTime.fill(await app.nextCode());
  await login.getByRole('button', { name: 'Login' }).click();
  await login.waitForURL(`${server.url}/dashboard`);
  assertNoProblems(login, { allow: [/status of 401/] });
  await login.context().close();

  const withRecovery = await signInPage();
  await withRecovery.getByRole('button', { name: 'Use a recovery code instead' }).click();
  await withRecovery.getByLabel('Recovery code').fill(recovery[0].toUpperCase());
  await withRecovery.getByRole('button', { name: 'Login' }).click();
  await withRecovery.waitForURL(`${server.url}/dashboard`);
  await withRecovery.context().close();

  // Off: the password and a recovery code (any code of the app would do as well).
  await page.locator('#totp-off-form').getByLabel('Password').fill(ADMIN_PASSWORD);
  await page.getByLabel('Code from the app, or a recovery code').fill(recovery[0]);
  await page.getByRole('button', { name: 'Turn Off' }).click();
  await toast(page, 'Error: invalid one-time code').waitFor();
  await page.getByLabel('Code from the app, or a recovery code').fill(recovery[1]);
  await page.getByRole('button', { name: 'Turn Off' }).click();
  await toast(page, 'Two-factor sign-in is off').waitFor();
  await stateText.filter({ hasText: /^Off/ }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Set Up Authenticator' }).isVisible(), true);
  assert.deepEqual(await server.api('GET', '/security/admin/totp'), { status: 200, body: { enabled: false } });
  assertNoProblems(page, { allow: [/status of 401/] });
  await page.context().close();
});
