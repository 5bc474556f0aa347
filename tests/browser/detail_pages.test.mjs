// The domain and mailbox pages against the real server: counts, dialogs, DNS records,
// override forms, suspend and resume, the quota, the sign-out on 401, hostile names and
// the narrow screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  startServer, launchBrowser, newPage, openSignedIn, assertNoProblems, screenshot, assertNoSideScroll,
} from './lib/harness.mjs';

const DOMAIN = 'example.com';
const DOMAIN_IP = '192.0.2.10';
const HOSTILE = '<img src=x onerror=alert(1)>';
const DKIM_KEY = 'MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA';
const LIMIT_KEYS = ['quota_total_bytes', 'max_mailboxes', 'max_aliases', 'message_size_limit', 'dkim_enabled',
  'spf_policy', 'dmarc_policy', 'spam_threshold', 'spam_action', 'clamav_action', 'greylisting_enabled',
  'require_tls_inbound'];
const MAILBOX_OVERRIDE_KEYS = ['enabled_smtp', 'enabled_imap', 'enabled_pop3', 'forward_to', 'forward_keep_copy',
  'vacation_enabled', 'vacation_message', 'require_tls_client', 'message_size_limit', 'max_send_per_day',
  'max_recipients_per_message', 'spam_threshold', 'spam_action', 'auto_junk_threshold'];

let server;
let browser;
let domain;      // example.com, with a fixed outgoing address
let alice;       // a mailbox of example.com
let sub;         // sub.example.com, without an outgoing address

async function created(method, path, body) {
  const answer = await server.api(method, path, body);
  assert.equal(answer.status, 201, `${method} ${path}: ${JSON.stringify(answer.body)}`);
  return answer.body;
}

before(async () => {
  // Nothing answers DNS there: the records' check fails at once (tests/browser/dns_check).
  server = await startServer({ env: { DNS_CHECK_NAMESERVER: '127.0.0.1:9' } });
  // The key generator writes its record the way the real one does: a zone line whose
  // value is split into quoted strings.
  server.tools.setBody('opendkim-genkey', `
while [ $# -gt 0 ]; do case "$1" in -D) dir=$2; shift;; -s) sel=$2; shift;; esac; shift; done
printf '%s\\n' "$sel._domainkey	IN	TXT	( \\"v=DKIM1; h=sha256; k=rsa; \\"" \\
  "	  \\"p=${DKIM_KEY.slice(0, 20)}\\"" "	  \\"${DKIM_KEY.slice(20)}\\" )  ; ----- DKIM key $sel" > "$dir/$sel.txt"
: > "$dir/$sel.private"
`);
  server.tools.respond('certbot');
  domain = await created('POST', '/domains', { name: DOMAIN, outgoing_ip: DOMAIN_IP });
  sub = await created('POST', '/domains', { name: `sub.${DOMAIN}` });
  alice = await created('POST', '/mailboxes', { domain_id: domain.id, username: 'alice', password: 'alice-pass-1', quota: 0 });
  await created('POST', '/mailboxes', { domain_id: sub.id, username: 'bob', password: 'bob-pass-1', quota: 0 });
  await created('POST', '/aliases', { source: `info@${DOMAIN}`, destination: `alice@${DOMAIN}` });
  await created('POST', '/aliases', { source: `info@sub.${DOMAIN}`, destination: `alice@${DOMAIN}` });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const domainPath = (name = DOMAIN) => `/domain?id=${domain.id}&name=${encodeURIComponent(name)}`;

// Requests to the API with their parsed bodies, in order.
function apiRequests(page) {
  const seen = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (!url.pathname.startsWith('/api/v1/')) return;
    let body = null;
    try { body = r.postDataJSON(); } catch { /* not JSON */ }
    seen.push({ method: r.method(), path: url.pathname + url.search, body });
  });
  return seen;
}

// Answers the mailbox's effective settings as the server has them, with some members changed.
async function editEffective(page, id, changes) {
  const real = (await server.api('GET', `/mailboxes/${id}/effective`)).body;
  await page.route(`**/api/v1/mailboxes/${id}/effective`, (route) => route.fulfill({ json: { ...real, ...changes } }));
}

const stat = (page, label) => page.locator('.stat', { has: page.locator('.label', { hasText: label }) }).locator('.value');
// Opens a tab and waits until its data are in.
async function openTab(page, name) {
  await page.getByRole('tab', { name }).click();
  await page.locator('[role="tabpanel"]:not([hidden])[aria-busy="false"]').waitFor();
}

test('overview counts only the domain\'s own mailboxes and aliases and shows TLS and DKIM states', async () => {
  const page = await newPage(browser, server);
  await openSignedIn(page, server, domainPath());
  await page.getByRole('heading', { name: DOMAIN }).waitFor();
  assert.equal(await page.title(), `${DOMAIN} — Tarnwell Quayline`);
  await page.getByText(`Outgoing address: ${DOMAIN_IP}`).waitFor();

  // bob and info@sub.example.com belong to the subdomain.
  await stat(page, 'Mailboxes').filter({ hasText: /^1$/ }).waitFor();
  await stat(page, 'Aliases').filter({ hasText: /^1$/ }).waitFor();
  await stat(page, 'TLS').filter({ hasText: 'Not Configured' }).waitFor();
  await stat(page, 'DKIM').filter({ hasText: 'Not Generated' }).waitFor();
  await openTab(page, 'Aliases');
  await page.getByRole('cell', { name: `info@${DOMAIN}`, exact: true }).waitFor();
  assert.equal(await page.getByRole('cell', { name: `info@sub.${DOMAIN}` }).count(), 0);

  await openTab(page, 'Overview');
  await page.getByRole('button', { name: 'Issue TLS Cert' }).click();
  const tlsDialog = page.getByRole('dialog', { name: 'Issue TLS Cert' });
  await tlsDialog.getByRole('button', { name: 'Issue' }).click();
  await tlsDialog.getByText('Email required').waitFor();
  await tlsDialog.getByLabel('Administrator e-mail').fill(' admin@example.org ');
  await tlsDialog.getByRole('button', { name: 'Issue' }).click();
  await page.getByText('Certificate issued').waitFor();
  const certbot = server.tools.calls('certbot').at(-1);
  assert.ok(certbot.includes('admin@example.org') && certbot.includes(DOMAIN), certbot.join(' '));
  await stat(page, 'TLS').filter({ hasText: 'Active (Let\'s Encrypt)' }).waitFor();

  await page.getByRole('button', { name: 'Generate DKIM' }).click();
  const dkimDialog = page.getByRole('dialog', { name: 'Generate DKIM' });
  await dkimDialog.getByLabel('Selector').fill('');
  await dkimDialog.getByRole('button', { name: 'Generate' }).click();
  await page.getByText('DKIM key generated').waitFor();
  const genkey = server.tools.calls('opendkim-genkey').at(-1);
  assert.equal(genkey[genkey.indexOf('-s') + 1], 'default');
  await stat(page, 'DKIM').filter({ hasText: 'Configured' }).waitFor();

  // Certificate records the API cannot produce without real files.
  const past = new Date(Date.now() - 86400000).toISOString();
  const future = new Date(Date.now() + 90 * 86400000).toISOString();
  const cases = [
    [{ issuer: 'letsencrypt', expires_at: past }, 'Expired'],
    [{ issuer: 'uploaded', expires_at: future }, 'Active (Uploaded)'],
    [{ issuer: 'self' }, 'Active (Self-signed)'],
    [{ issuer: 'self', hostname: `mail.${DOMAIN}` }, 'Not Configured'],
  ];
  for (const [cert, shown] of cases) {
    await page.route('**/api/v1/tls/certs', (route) => route.fulfill({
      json: { certs: [{ id: 1, hostname: DOMAIN, cert_path: '/c', key_path: '/k', created_at: future, ...cert }] },
    }));
    await openTab(page, 'Mailboxes');
    await openTab(page, 'Overview');
    await stat(page, 'TLS').filter({ hasText: shown }).waitFor();
    await page.unroute('**/api/v1/tls/certs');
  }
  await screenshot(page, 'domain-overview');
  // The key lookup answers 404 until a key exists.
  assertNoProblems(page, { allow: [/status of 404/] });
});

test('mailboxes and aliases are added from the dialogs and deleted after confirmation', async () => {
  const page = await newPage(browser, server);
  const requests = apiRequests(page);
  await openSignedIn(page, server, domainPath());
  await openTab(page, 'Mailboxes');
  await page.getByRole('cell', { name: 'alice', exact: true }).waitFor();
  assert.equal(await page.getByRole('cell', { name: 'bob' }).count(), 0);

  const opener = page.getByRole('button', { name: '+ Add Mailbox' });
  await opener.click();
  const dialog = page.getByRole('dialog', { name: 'Add Mailbox' });
  await dialog.getByLabel('Username').fill(' carol ');
  await dialog.getByText(`Creates: carol@${DOMAIN}`).waitFor();
  // Escape closes the dialog and gives the focus back to the button that opened it.
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await opener.evaluate((b) => b === document.activeElement), true);

  await opener.click();
  await dialog.getByRole('button', { name: 'Create' }).click();
  await dialog.getByText('Username and password required').waitFor();
  assert.equal(requests.filter((r) => r.method === 'POST').length, 0);
  await dialog.getByLabel('Password').fill('carol-pass-1');
  await dialog.getByLabel('Quota (MB)').fill('1024');
  await screenshot(page, 'domain-add-mailbox');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await page.getByText('Mailbox created').waitFor();
  const post = requests.find((r) => r.method === 'POST' && r.path === '/api/v1/mailboxes');
  assert.deepEqual(post.body, { domain_id: domain.id, username: 'carol', password: 'carol-pass-1', quota: 1073741824 });
  await page.getByRole('cell', { name: 'carol', exact: true }).waitFor();
  const carol = (await server.api('GET', '/mailboxes')).body.mailboxes.find((m) => m.username === 'carol');
  assert.equal(carol.quota, 1073741824);

  const carolRow = page.getByRole('row', { name: /carol/ });
  await carolRow.getByRole('button', { name: 'Delete' }).click();
  const confirm = page.getByRole('dialog', { name: 'Please confirm' });
  await confirm.getByText(`Delete mailbox "carol@${DOMAIN}"? Its stored mail is deleted with it. This cannot be undone.`).waitFor();
  await screenshot(page, 'domain-confirm-delete');
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(requests.filter((r) => r.method === 'DELETE').length, 0);
  await carolRow.getByRole('button', { name: 'Delete' }).click();
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('Mailbox deleted').waitFor();
  await carolRow.waitFor({ state: 'detached' });
  const left = (await server.api('GET', '/mailboxes')).body.mailboxes.map((m) => m.username);
  assert.ok(!left.includes('carol'), left.join(','));

  await openTab(page, 'Aliases');
  await page.getByRole('button', { name: '+ Add Alias' }).click();
  const aliasDialog = page.getByRole('dialog', { name: 'Add Alias' });
  await aliasDialog.getByText(`@${DOMAIN}`).waitFor();
  await aliasDialog.getByLabel('Source').fill(' sales ');
  await aliasDialog.getByRole('button', { name: 'Create' }).click();
  await aliasDialog.getByText('All fields required').waitFor();
  await aliasDialog.getByLabel('Destination').fill(`alice@${DOMAIN}`);
  await aliasDialog.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('cell', { name: `sales@${DOMAIN}` }).waitFor();
  const alias = (await server.api('GET', '/aliases')).body.aliases.find((a) => a.source === `sales@${DOMAIN}`);
  assert.equal(alias.destination, `alice@${DOMAIN}`);

  await page.getByRole('row', { name: new RegExp(`sales@`) }).getByRole('button', { name: 'Delete' }).click();
  await confirm.getByText(`Delete alias "sales@${DOMAIN}"?`).waitFor();
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('Alias deleted').waitFor();
  const aliases = (await server.api('GET', '/aliases')).body.aliases.map((a) => a.source);
  assert.ok(!aliases.includes(`sales@${DOMAIN}`), aliases.join(','));
  await screenshot(page, 'domain-aliases');
  assertNoProblems(page);
});

test('DNS records: host, type and value in columns, each copied alone, the mail host\'s A record included', async () => {
  const page = await newPage(browser, server, { permissions: ['clipboard-read', 'clipboard-write'] });
  await openSignedIn(page, server, domainPath());
  await openTab(page, 'DNS Records');
  const records = {
    MX: ['@', 'MX', `10 mail.${DOMAIN}.`],
    'Mail host': ['mail', 'A', DOMAIN_IP],
    SPF: ['@', 'TXT', `v=spf1 ip4:${DOMAIN_IP} mx ~all`],
    DKIM: ['default._domainkey', 'TXT', `v=DKIM1; k=rsa; p=${DKIM_KEY}`],
    DMARC: ['_dmarc', 'TXT', `v=DMARC1; p=none; rua=mailto:postmaster@${DOMAIN}`],
    PTR: [DOMAIN_IP, 'PTR', `mail.${DOMAIN}`],
  };
  // The key was generated by the first test.
  await page.locator('tr[data-record="DKIM"]').getByText('Ready').waitFor();
  const shown = await page.locator('.dns-table tbody tr').evaluateAll((rows) =>
    rows.map((r) => [r.dataset.record, ...[...r.querySelectorAll('td code')].map((c) => c.textContent)]));
  assert.deepEqual(shown, Object.entries(records).map(([name, fields]) => [name, ...fields]));
  assert.deepEqual(await page.locator('.dns-table thead th').allTextContents(), ['Record', 'Host', 'Type', 'Value', 'Published']);

  for (const [column, index] of [['host', 0], ['value', 2]]) {
    await page.getByRole('button', { name: `Copy ${column} of the MX record` }).click();
    await page.getByText('Copied to clipboard').first().waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), records.MX[index]);
  }
  await page.getByRole('button', { name: 'Copy value of the DKIM record' }).click();
  await page.waitForFunction((want) => navigator.clipboard.readText().then((t) => t === want), records.DKIM[2]);
  await screenshot(page, 'domain-dns');
  await page.setViewportSize({ width: 360, height: 800 });
  await assertNoSideScroll(page);
  await screenshot(page, 'domain-dns-360');
  await page.setViewportSize({ width: 1280, height: 800 });

  // Without an outgoing address the records use the server's first address; no key yet.
  const ips = (await server.api('GET', '/system/ips')).body.ips;
  const address = ips[0] || 'YOUR_SERVER_IP';
  await page.goto(`${server.url}/domain?id=${sub.id}`);
  await openTab(page, 'DNS Records');
  await page.locator('tr[data-record="DKIM"]').getByText('Pending').waitFor();
  const value = (record) => page.locator(`tr[data-record="${record}"] td.dns-value code`).textContent();
  assert.equal(await value('SPF'), `v=spf1 ip4:${address} mx ~all`);
  assert.equal(await value('Mail host'), address);
  assert.equal(await value('PTR'), `mail.sub.${DOMAIN}`);
  assertNoProblems(page, { allow: [/status of 404/] });
});

test('domain limits: an empty form sends twelve nulls, values are stored as overrides', async () => {
  const page = await newPage(browser, server);
  const requests = apiRequests(page);
  await openSignedIn(page, server, domainPath());
  await openTab(page, 'Limits');
  const effective = (await server.api('GET', `/domains/${domain.id}/effective`)).body;
  const maxMailboxes = page.getByLabel('Maximum mailboxes');
  await page.waitForFunction((want) => document.getElementById('limit-max_mailboxes').placeholder === want,
    String(effective.max_mailboxes));
  assert.equal(await maxMailboxes.inputValue(), '');

  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Domain limits saved').waitFor();
  // The save reloads the tab; typing before it has redrawn the form would be lost.
  await page.locator('#panel-limits[aria-busy="false"]').waitFor();
  const put = requests.find((r) => r.method === 'PUT');
  assert.deepEqual(Object.keys(put.body).sort(), [...LIMIT_KEYS].sort());
  assert.ok(Object.values(put.body).every((v) => v === null), JSON.stringify(put.body));

  // Sizes are typed in MB and stored in bytes.
  await page.getByLabel('Total quota (MB, 0 = unlimited)').fill('5');
  await page.getByLabel('Message size limit (MB)').fill('0.5');
  await maxMailboxes.fill('10');
  await page.getByLabel('Spam threshold').fill('4.5');
  await page.getByLabel('Spam action').selectOption('junk');
  await page.getByLabel('Greylisting').selectOption({ label: 'No' });
  await page.getByLabel('SPF policy').selectOption('fail');
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PUT'),
    page.getByRole('button', { name: 'Save' }).click(),
  ]);
  assert.deepEqual((await server.api('GET', `/domains/${domain.id}/overrides`)).body, {
    quota_total_bytes: 5242880, max_mailboxes: 10, message_size_limit: 524288, spf_policy: 'fail', spam_threshold: 4.5,
    spam_action: 'junk', greylisting_enabled: false,
  });
  // The tab reloads with the stored overrides as values.
  await openTab(page, 'Overview');
  await openTab(page, 'Limits');
  await page.waitForFunction(() => document.getElementById('limit-max_mailboxes').value === '10');
  assert.equal(await page.getByLabel('Greylisting').inputValue(), 'false');
  assert.equal(await page.getByLabel('Total quota (MB, 0 = unlimited)').inputValue(), '5');
  await screenshot(page, 'domain-limits');
  await server.api('PUT', `/domains/${domain.id}/overrides`, {});
  assertNoProblems(page);
});

test('pages without what they need say so; the domain page then asks nothing', async () => {
  const cases = [
    ['/domain', 'Domain not found', 0],
    ['/domain?name=example.com', 'Domain not found', 0],
    // An id without a record is not found, whatever name the address carries.
    ['/domain?id=999999&name=example.com', 'Domain not found', null],
    ['/mailbox', 'Mailbox not found', 0],
    ['/mailbox?id=999999', 'Mailbox not found', null],
  ];
  for (const [path, text, wantRequests] of cases) {
    const page = await newPage(browser, server);
    const requests = apiRequests(page);
    await openSignedIn(page, server, path);
    await page.getByRole('heading', { name: text }).waitFor();
    await page.waitForLoadState('networkidle');
    assert.equal(await page.getByText(DOMAIN, { exact: true }).count(), 0, path);
    if (wantRequests !== null) assert.equal(requests.length, wantRequests, JSON.stringify(requests));
    assert.equal(await page.getByRole('tab').count(), 0);
    assertNoProblems(page, { allow: [/status of 500/] });
    await page.context().close();
  }
});

test('mailbox page: overview, settings and limits keep each other\'s overrides, password reset', async () => {
  const page = await newPage(browser, server);
  const requests = apiRequests(page);
  await openSignedIn(page, server, `/mailbox?id=${alice.id}`);
  const address = `alice@${DOMAIN}`;
  await page.getByRole('heading', { name: address }).waitFor();
  assert.equal(await page.title(), `${address} — Tarnwell Quayline`);
  await page.locator('.hero').getByText('Active', { exact: true }).waitFor();
  const crumb = page.getByRole('navigation', { name: 'Breadcrumb' }).getByRole('link', { name: DOMAIN });
  assert.equal(await crumb.getAttribute('href'), `/domain?id=${domain.id}&name=${DOMAIN}`);
  await stat(page, 'SMTP').filter({ hasText: 'Enabled' }).waitFor();
  await stat(page, 'Forwarding').filter({ hasText: 'None' }).waitFor();
  await stat(page, 'Vacation reply').filter({ hasText: 'Off' }).waitFor();
  await stat(page, 'Client TLS').filter({ hasText: 'No' }).waitFor();

  await openTab(page, 'Settings');
  await page.getByLabel('SMTP access').selectOption({ label: 'No' });
  await page.getByLabel('Forwarding address').fill('fwd@example.org');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Settings saved').waitFor();
  await openTab(page, 'Overview');
  await stat(page, 'SMTP').filter({ hasText: 'Disabled' }).waitFor();
  await stat(page, 'Forwarding').filter({ hasText: '→ fwd@example.org' }).waitFor();

  await openTab(page, 'Limits');
  await page.waitForFunction(() => document.getElementById('ovr-max_send_per_day').placeholder !== '');
  await page.getByLabel('Maximum sends per day').fill('42');
  await page.getByLabel('Spam action').selectOption('reject');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Limits saved').waitFor();

  const puts = requests.filter((r) => r.method === 'PUT').map((r) => r.body);
  assert.equal(puts.length, 2);
  const nulls = Object.fromEntries(MAILBOX_OVERRIDE_KEYS.map((k) => [k, null]));
  assert.deepEqual(puts[0], { ...nulls, enabled_smtp: false, forward_to: 'fwd@example.org' });
  assert.deepEqual(puts[1], { ...nulls, enabled_smtp: false, forward_to: 'fwd@example.org', max_send_per_day: 42, spam_action: 'reject' });
  assert.deepEqual((await server.api('GET', `/mailboxes/${alice.id}/overrides`)).body,
    { enabled_smtp: false, max_send_per_day: 42, spam_action: 'reject', forward_to: 'fwd@example.org' });
  await screenshot(page, 'mailbox-limits');

  await openTab(page, 'Overview');
  const storedCredential = () => execFileSync('/usr/bin/psql',
    [server.dbUrl, '-Atc', `SELECT password FROM mailboxes WHERE id = ${alice.id}`], { encoding: 'utf8' }).trim();
  const credentialBefore = storedCredential();
  await page.getByRole('button', { name: 'Reset Password' }).click();
  const dialog = page.getByRole('dialog', { name: 'Reset Password' });
  await dialog.getByText(address).waitFor();
  await dialog.getByRole('button', { name: 'Update Password' }).click();
  await dialog.getByText('Password required').waitFor();
  await dialog.getByLabel('New password').fill('new-pass-123');
  await dialog.getByLabel('Confirm password').fill('new-pass-124');
  await dialog.getByRole('button', { name: 'Update Password' }).click();
  await dialog.getByText('Passwords do not match').waitFor();
  assert.equal(requests.filter((r) => r.method === 'PATCH').length, 0);
  await dialog.getByLabel('Confirm password').fill('new-pass-123');
  await dialog.getByRole('button', { name: 'Update Password' }).click();
  await page.getByText('Password updated').waitFor();
  const patch = requests.find((r) => r.method === 'PATCH');
  assert.deepEqual(patch, { method: 'PATCH', path: `/api/v1/mailboxes/${alice.id}/password`, body: { password: 'new-pass-123' } });
  const credentialAfter = storedCredential();
  assert.match(credentialAfter, /^\{BLF-CRYPT\}\$2/);
  assert.notEqual(credentialAfter, credentialBefore);
  await page.getByRole('button', { name: 'Reset Password' }).click();
  assert.equal(await dialog.getByLabel('New password').inputValue(), '');
  await page.keyboard.press('Escape');

  await server.api('PUT', `/mailboxes/${alice.id}/overrides`, {});
  assertNoProblems(page);
});

test('the mailbox badges say whether the mailbox and its domain are suspended', async () => {
  const cases = [
    [{ mailbox_active: true, domain_active: false }, ['Active', 'Domain suspended'], 'Suspend'],
    [{ mailbox_active: false, domain_active: true }, ['Suspended'], 'Resume'],
    [{ mailbox_active: true, domain_active: true }, ['Active'], 'Suspend'],
  ];
  for (const [flags, shown, button] of cases) {
    const page = await newPage(browser, server);
    await editEffective(page, alice.id, flags);
    await openSignedIn(page, server, `/mailbox?id=${alice.id}`);
    await page.getByRole('button', { name: button, exact: true }).waitFor();
    assert.deepEqual(await page.locator('.hero .badge').allTextContents(), shown);
    assertNoProblems(page);
    await page.context().close();
  }
});

// The row as the mail services read it.
async function mailboxRow(id) {
  return (await server.api('GET', '/mailboxes')).body.mailboxes.find((m) => m.id === id);
}

test('a mailbox is suspended after a question, resumed, and its quota set in MB or GB', async () => {
  const erin = await created('POST', '/mailboxes', { domain_id: domain.id, username: 'erin', password: 'erin-pass-1', quota: 0 });
  const page = await newPage(browser, server);
  const requests = apiRequests(page);
  await openSignedIn(page, server, `/mailbox?id=${erin.id}`);
  await stat(page, 'Quota').filter({ hasText: 'Unlimited' }).waitFor();

  await page.getByRole('button', { name: 'Suspend', exact: true }).click();
  const confirm = page.getByRole('dialog', { name: 'Please confirm' });
  await confirm.getByText(`Suspend mailbox "erin@${DOMAIN}"? It can neither sign in nor send mail until it is resumed`, { exact: false }).waitFor();
  await screenshot(page, 'mailbox-confirm-suspend');
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('Mailbox suspended').waitFor();
  await page.getByRole('button', { name: 'Resume', exact: true }).waitFor();
  assert.equal((await mailboxRow(erin.id)).active, false);
  assert.deepEqual(await page.locator('.hero .badge').allTextContents(), ['Suspended']);
  await screenshot(page, 'mailbox-suspended');
  await page.setViewportSize({ width: 360, height: 800 });
  await assertNoSideScroll(page);
  await screenshot(page, 'mailbox-suspended-360');
  await page.setViewportSize({ width: 1280, height: 800 });

  await page.getByRole('button', { name: 'Resume', exact: true }).click();
  await page.getByText('Mailbox resumed').waitFor();
  assert.equal((await mailboxRow(erin.id)).active, true);

  // The quota: its dialog keeps its errors, sizes go out in bytes.
  await page.getByRole('button', { name: 'Change Quota' }).click();
  const dialog = page.getByRole('dialog', { name: 'Change Quota' });
  await dialog.getByText('0 = unlimited').waitFor();
  await dialog.getByLabel('Quota').fill('-1');
  await dialog.getByRole('button', { name: 'Save Quota' }).click();
  await dialog.getByRole('alert').filter({ hasText: 'Enter a size of 0 or more (0 = unlimited)' }).waitFor();
  await dialog.getByLabel('Quota').fill('2');
  await dialog.getByLabel('Unit').selectOption('GB');
  await screenshot(page, 'mailbox-quota');
  await dialog.getByRole('button', { name: 'Save Quota' }).click();
  await page.getByText('Quota saved').waitFor();
  await stat(page, 'Quota').filter({ hasText: '2 GB' }).waitFor();
  assert.equal((await mailboxRow(erin.id)).quota, 2147483648);
  const patches = requests.filter((r) => r.method === 'PATCH').map((r) => r.body);
  assert.deepEqual(patches, [{ active: false }, { active: true }, { quota: 2147483648 }]);

  // A refusal of the server stays in the dialog, over its backdrop.
  await page.route(`**/api/v1/mailboxes/${erin.id}`, (route) => (route.request().method() === 'PATCH'
    ? route.fulfill({ status: 500, json: { error: 'database unavailable' } }) : route.fallback()));
  await page.getByRole('button', { name: 'Change Quota' }).click();
  await dialog.getByRole('button', { name: 'Save Quota' }).click();
  await dialog.getByRole('alert').filter({ hasText: 'Error: database unavailable' }).waitFor();
  assert.equal(await dialog.isVisible(), true);
  await screenshot(page, 'mailbox-quota-error');
  assertNoProblems(page, { allow: [/status of 500/] });
});

test('a domain is suspended from its page after a question and resumed; its mailboxes show it', async () => {
  const page = await newPage(browser, server);
  // The name in the address is not the domain's: the record's name is shown.
  await openSignedIn(page, server, `/domain?id=${domain.id}&name=other.org`);
  await page.getByRole('heading', { name: DOMAIN }).waitFor();
  assert.equal(await page.getByText('other.org').count(), 0);
  await page.getByRole('button', { name: 'Suspend Domain' }).click();
  const confirm = page.getByRole('dialog', { name: 'Please confirm' });
  await confirm.getByText(`Suspend domain "${DOMAIN}"? None of its mailboxes can sign in or send`, { exact: false }).waitFor();
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('Domain suspended').waitFor();
  await page.locator('.hero .badge').filter({ hasText: 'Suspended' }).waitFor();
  const stored = (await server.api('GET', '/domains')).body.domains.find((d) => d.id === domain.id);
  assert.equal(stored.active, false);
  const effective = (await server.api('GET', `/mailboxes/${alice.id}/effective`)).body;
  assert.equal(effective.domain_active, false);
  await screenshot(page, 'domain-suspended');

  await page.getByRole('button', { name: 'Resume Domain' }).click();
  await page.getByText('Domain resumed').waitFor();
  assert.equal((await server.api('GET', '/domains')).body.domains.find((d) => d.id === domain.id).active, true);
  assertNoProblems(page);
});

test('deleting a mailbox from its page goes back to the domain page', async () => {
  const dave = await created('POST', '/mailboxes', { domain_id: domain.id, username: 'dave', password: 'dave-pass-1', quota: 0 });
  const page = await newPage(browser, server);
  await openSignedIn(page, server, `/mailbox?id=${dave.id}`);
  await page.getByRole('button', { name: 'Delete Mailbox' }).click();
  const confirm = page.getByRole('dialog', { name: 'Please confirm' });
  await confirm.getByText(`Delete mailbox "dave@${DOMAIN}"? Its stored mail is deleted with it. This cannot be undone.`).waitFor();
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('Mailbox deleted').waitFor();
  await page.waitForURL(`${server.url}/domain?id=${domain.id}&name=${DOMAIN}`);
  const names = (await server.api('GET', '/mailboxes')).body.mailboxes.map((m) => m.username);
  assert.ok(!names.includes('dave'), names.join(','));
  assertNoProblems(page);
});

test('hostile names show as text and run nothing', async () => {
  const page = await newPage(browser, server);
  await page.route('**/api/v1/mailboxes', (route) => route.fulfill({
    json: { mailboxes: [{ id: 90, domain_id: domain.id, username: HOSTILE, quota: 0, active: true, created_at: '2026-01-02T03:04:05Z' }] },
  }));
  await page.route('**/api/v1/aliases', (route) => route.fulfill({
    json: { aliases: [{ id: 91, domain_id: domain.id, source: `${HOSTILE}@${DOMAIN}`, destination: HOSTILE, created_at: '2026-01-02T03:04:05Z' }] },
  }));
  await openSignedIn(page, server, domainPath());
  await openTab(page, 'Mailboxes');
  await page.getByRole('cell', { name: HOSTILE, exact: true }).waitFor();
  await page.getByRole('row', { name: /onerror/ }).getByRole('button', { name: 'Delete' }).click();
  await page.getByText(`Delete mailbox "${HOSTILE}@${DOMAIN}"?`).waitFor();
  await page.keyboard.press('Escape');
  await openTab(page, 'Aliases');
  await page.getByRole('cell', { name: `${HOSTILE}@${DOMAIN}`, exact: true }).waitFor();

  // A hostile name in the address is never shown; one in the records is shown as text.
  await page.goto(`${server.url}${domainPath(HOSTILE)}`);
  await page.getByRole('heading', { name: DOMAIN }).waitFor();
  await page.route('**/api/v1/domains', (route) => route.fulfill({
    json: { domains: [{ ...domain, name: HOSTILE }] },
  }));
  await page.goto(`${server.url}/domain?id=${domain.id}`);
  await page.getByRole('heading', { name: HOSTILE }).waitFor();
  await editEffective(page, alice.id, { mailbox_username: HOSTILE });
  await page.goto(`${server.url}/mailbox?id=${alice.id}`);
  await page.getByRole('heading', { name: `${HOSTILE}@${DOMAIN}` }).waitFor();

  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await page.waitForTimeout(200);
  assertNoProblems(page, { allow: [/status of 400/] });
});

test('without a token both pages go to sign-in at once', async () => {
  for (const path of [domainPath(), `/mailbox?id=${alice.id}`]) {
    const page = await newPage(browser, server);
    const requests = apiRequests(page);
    await page.goto(`${server.url}${path}`);
    await page.waitForURL(`${server.url}/login`);
    assert.deepEqual(requests, []);
    await page.context().close();
  }
});

test('a 401 answer drops only the token and goes to sign-in', async () => {
  for (const [path, endpoint] of [[domainPath(), '**/api/v1/mailboxes'], [`/mailbox?id=${alice.id}`, '**/api/v1/mailboxes/*/effective']]) {
    const page = await newPage(browser, server);
    await page.route(endpoint, (route) => route.fulfill({ status: 401, json: { error: 'unauthorized' } }));
    await openSignedIn(page, server, path);
    await page.waitForURL(`${server.url}/login`);
    const stored = await page.evaluate(() => [localStorage.getItem('token'), localStorage.getItem('username')]);
    assert.deepEqual(stored, [null, 'admin']);
    await page.context().close();
  }
});

test('both pages, every tab, at full width and at 360 px', async () => {
  const tabs = {
    [domainPath()]: ['Overview', 'Mailboxes', 'Aliases', 'DNS Records', 'Limits'],
    [`/mailbox?id=${alice.id}`]: ['Overview', 'Settings', 'Limits'],
  };
  for (const width of [1280, 360]) {
    const page = await newPage(browser, server, { width, height: 800 });
    for (const [path, names] of Object.entries(tabs)) {
      await openSignedIn(page, server, path);
      const pageName = path.startsWith('/domain') ? 'domain' : 'mailbox';
      for (const name of names) {
        await openTab(page, name);
        await page.waitForLoadState('networkidle');
        await assertNoSideScroll(page);
        await screenshot(page, `${pageName}-${name.toLowerCase().replace(/ /g, '-')}-${width}`);
      }
    }
    assertNoProblems(page);
    await page.context().close();
  }
});
