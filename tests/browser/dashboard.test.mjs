// The dashboard in a real browser: every tab against the real server with stand-in mail
// tools, the create/delete dialogs, settings, reconcile, security forms, the session end on
// a 401, and names carrying markup shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  ADMIN_PASSWORD, startServer, launchBrowser, newPage, openSignedIn, assertNoProblems, screenshot, assertNoSideScroll,
} from './lib/harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const NOW = () => Math.floor(Date.now() / 1000);

let server;
let browser;

// Stand-ins for what the dashboard's endpoints run: every service active, a short journal,
// one queued message, one IMAP session, Postfix and Dovecot listening everywhere.
function fakeMailTools(tools, { queueSender = 'alice@example.com' } = {}) {
  tools.setBody('systemctl', 'case "$1" in is-active) echo active;; esac; exit 0');
  tools.setBody('journalctl', `/bin/cat <<'EOF'
2026-01-01T10:00:00+0000 mail postfix/smtpd[1]: connect from client.example[192.0.2.1]
2026-01-01T10:00:01+0000 mail postfix/smtpd[1]: warning: hostname does not resolve
2026-01-01T10:00:02+0000 mail postfix/smtpd[1]: NOQUEUE: reject: RCPT from spammer
2026-01-01T10:00:03+0000 mail postfix/smtpd[1]: ${HOSTILE}
EOF`);
  const message = {
    queue_name: 'deferred', queue_id: 'ABC123', arrival_time: NOW() - 7200, message_size: 2048,
    sender: queueSender, recipients: [{ address: 'bob@example.net', delay_reason: 'connection timed out' }],
  };
  tools.respond('postqueue', JSON.stringify(message) + '\n');
  tools.respond('mailq', '-- 2 Kbytes in 1 Request.\n');
  tools.respond('postsuper');
  tools.setBody('doveadm', 'case "$1" in who) echo "carol@example.com 1 imap (123) (192.0.2.7)";; esac; exit 0');
  tools.setBody('postconf', 'case "$1" in inet_interfaces) echo "inet_interfaces = 127.0.0.1";; mail_version) echo "mail_version = 3.7.11";; esac; exit 0');
  tools.setBody('doveconf', 'case "$1" in listen) echo "listen = *";; esac; exit 0');
  tools.respond('dovecot', '2.3.19\n');
  tools.respond('postmap');
  tools.setBody('iptables', 'case "$1" in -D) exit 1;; -L) echo "Chain TWQL_FW (1 references)";; esac; exit 0');
}

function installWebmail(root) {
  const dir = path.join(root, 'etc/tarnwell-webmail');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.yaml'), `server:
  listen_addr: ":8083"
  session_secret: "kept-secret"
  cookie_secure: false

allow_custom_server: true
allow_insecure_plaintext: false

mail_servers:
  - name: "Local"
    imap_host: "127.0.0.1"
    imap_port: 993
    imap_tls: true
    tls_skip_verify: false
    smtp_host: "127.0.0.1"
    smtp_port: 587
    smtp_starttls: true
`);
}

before(async () => {
  server = await startServer();
  fakeMailTools(server.tools);
  installWebmail(server.root);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function dashboard(pagePath = '/dashboard', opts = {}) {
  const page = await newPage(browser, server, opts);
  page.requests = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/')) {
      page.requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
    }
  });
  await openSignedIn(page, server, pagePath);
  await page.waitForLoadState('networkidle');
  return page;
}

const sent = (page, method, apiPath) => page.requests.filter((r) => r.method === method && r.path === `/api/v1${apiPath}`);
const toast = (page, text) => page.getByRole('status').filter({ hasText: text });
const confirmDialog = (page) => page.locator('#confirm-dialog');
const nav = (page, label) => page.locator('#nav').getByRole('button', { name: label, exact: true });

async function openTab(page, label, title) {
  await nav(page, label).click();
  await assert.doesNotReject(page.getByRole('heading', { level: 1, name: title, exact: true }).waitFor());
  await page.waitForLoadState('networkidle');
}

test('every tab loads without a problem and is photographed', async () => {
  const page = await dashboard();
  try {
    await page.getByText('Logged in as: admin').waitFor();
    // The overview: both services running, the queue size from mailq.
    await page.locator('#ov-postfix').getByText('Running').waitFor();
    await page.locator('#ov-postfix').getByText('1 msgs').waitFor();
    // No allowlist file yet: the warning banner.
    await page.getByText('⚠ Admin panel reachable from any IP.').waitFor();
    await page.getByText('No allowlist file is configured.').waitFor();
    // The webmail configuration exists: its entry is shown.
    await nav(page, 'Webmail').waitFor();
    await screenshot(page, 'dashboard-overview');

    const tabs = [
      ['Domains', 'Domains'], ['Mail Queue', 'Mail Queue'], ['Logs', 'Logs'], ['Sessions', 'Sessions'],
      ['Services', 'Services'], ['TLS/SSL', 'TLS/SSL'], ['DKIM', 'DKIM'], ['Settings', 'Settings'],
      ['Security', 'Security'], ['Anti-Spam', 'Anti-Spam'], ['Audit', 'Audit Log'], ['Webmail', 'WebMail'],
      ['Dashboard', 'Dashboard'],
    ];
    for (const [label, title] of tabs) {
      await openTab(page, label, title);
      assert.equal(await nav(page, label).getAttribute('aria-current'), 'page');
      await screenshot(page, `dashboard-${label.toLowerCase().replace(/[^a-z]+/g, '-')}`);
    }
    await openTab(page, 'Domains', 'Domains');
    await page.getByRole('link', { name: 'Mailboxes', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Mailboxes' }).waitFor();
    await screenshot(page, 'dashboard-mailboxes');
    await openTab(page, 'Domains', 'Domains');
    await page.getByRole('link', { name: 'Aliases', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Aliases' }).waitFor();
    await screenshot(page, 'dashboard-aliases');

    // The queue: one deferred message, 2 KB, two hours old.
    await openTab(page, 'Mail Queue', 'Mail Queue');
    await page.getByText('1 message in queue').waitFor();
    const row = page.getByRole('row', { name: /ABC123|alice@example\.com/ });
    for (const cell of ['deferred', 'bob@example.net', '2 KB', '2h', 'connection timed out']) {
      await row.getByText(cell, { exact: true }).waitFor();
    }
    // Logs: coloured lines and the filter applied without a request.
    await openTab(page, 'Logs', 'Logs');
    await page.locator('#log-view .l-err').getByText(/reject/).waitFor();
    await page.locator('#log-view .l-warn').getByText(/warning/).waitFor();
    await page.locator('#log-view .l-ok').getByText(/connect from/).waitFor();
    const fetches = sent(page, 'GET', '/postfix/logs').length;
    await page.getByLabel('Filter', { exact: true }).fill('REJECT');
    assert.equal(await page.locator('#log-view > div').count(), 1);
    assert.equal(sent(page, 'GET', '/postfix/logs').length, fetches);
    // Sessions: the protocol upper-cased.
    await openTab(page, 'Sessions', 'Sessions');
    await page.getByRole('cell', { name: 'IMAP', exact: true }).waitFor();
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('the overview at 360 px does not scroll sideways', async () => {
  const page = await dashboard('/dashboard', { width: 360, height: 740 });
  try {
    await page.locator('#ov-postfix').getByText('Running').waitFor();
    await assertNoSideScroll(page);
    await screenshot(page, 'dashboard-overview-360');
    // Every other tab fits as well (wide tables scroll inside their own box).
    for (const [label, title] of [['Domains', 'Domains'], ['Mail Queue', 'Mail Queue'], ['Logs', 'Logs'],
      ['Sessions', 'Sessions'], ['Services', 'Services'], ['TLS/SSL', 'TLS/SSL'], ['DKIM', 'DKIM'],
      ['Settings', 'Settings'], ['Security', 'Security'], ['Anti-Spam', 'Anti-Spam'], ['Audit', 'Audit Log'],
      ['Webmail', 'WebMail']]) {
      await nav(page, label).scrollIntoViewIfNeeded();
      await openTab(page, label, title);
      await assertNoSideScroll(page);
    }
    await screenshot(page, 'dashboard-webmail-360');
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('a domain, a mailbox and an alias are created and deleted through the dialogs', async () => {
  const page = await dashboard('/dashboard?tab=domains');
  try {
    await page.getByRole('button', { name: '+ Add Domain' }).click();
    const domainDialog = page.locator('#domain-dialog');
    // An empty name is refused by the page.
    await domainDialog.getByRole('button', { name: 'Add Domain' }).click();
    await toast(page, 'Enter a domain name').waitFor();
    assert.equal(sent(page, 'POST', '/domains').length, 0);
    await domainDialog.getByLabel('Domain name').fill('  shop.example  ');
    await domainDialog.getByRole('button', { name: 'Add Domain' }).click();
    await toast(page, /Domain shop\.example created — outgoing IP: /).waitFor();
    assert.deepEqual(JSON.parse(sent(page, 'POST', '/domains')[0].body), { name: 'shop.example', outgoing_ip: 'auto' });
    const domainRow = page.getByRole('row', { name: /shop\.example/ });
    await domainRow.getByText('Active').waitFor();
    assert.equal(await domainRow.getByRole('link', { name: 'shop.example' }).getAttribute('href'),
      `/domain?id=${(await server.api('GET', '/domains')).body.domains[0].id}&name=shop.example`);

    // A mailbox of 1024 MB is sent as bytes.
    await page.getByRole('link', { name: 'Mailboxes', exact: true }).click();
    await page.getByRole('button', { name: '+ Add Mailbox' }).click();
    const mailboxDialog = page.locator('#mailbox-dialog');
    await mailboxDialog.getByRole('button', { name: 'Add Mailbox' }).click();
    await toast(page, 'All fields required').waitFor();
    await mailboxDialog.getByLabel('Domain').selectOption({ label: 'shop.example' });
    await mailboxDialog.getByLabel('User name').fill(' dora ');
    await mailboxDialog.getByLabel('Password').fill('a long password');
    assert.equal(await mailboxDialog.getByLabel('Quota (MB)').inputValue(), '1024');
    await mailboxDialog.getByRole('button', { name: 'Add Mailbox' }).click();
    await page.getByRole('row', { name: /dora/ }).waitFor();
    const posted = JSON.parse(sent(page, 'POST', '/mailboxes')[0].body);
    assert.equal(posted.quota, 1073741824);
    assert.equal(posted.username, 'dora');
    const stored = (await server.api('GET', '/mailboxes')).body.mailboxes;
    assert.equal(stored.length, 1);
    assert.equal(stored[0].quota, 1073741824);
    const mailboxRow = page.getByRole('row', { name: /dora/ });
    await mailboxRow.getByText(`Domain ${stored[0].domain_id}`).waitFor();
    assert.equal(await mailboxRow.getByRole('link', { name: 'Configure' }).getAttribute('href'), `/mailbox?id=${stored[0].id}`);

    // An alias from the overview's quick action.
    await nav(page, 'Dashboard').click();
    await page.getByRole('button', { name: 'Add Alias', exact: true }).click();
    const aliasDialog = page.locator('#alias-dialog');
    await aliasDialog.getByLabel('Source').fill(' info@shop.example ');
    await aliasDialog.getByLabel('Destination').fill('dora@shop.example');
    await aliasDialog.getByRole('button', { name: 'Add Alias' }).click();
    await toast(page, 'Alias created').waitFor();
    assert.deepEqual((await server.api('GET', '/aliases')).body.aliases.map((a) => a.source), ['info@shop.example']);

    // Deleting asks first; Cancel sends nothing, Confirm deletes.
    await nav(page, 'Domains').click();
    await page.getByRole('link', { name: 'Aliases', exact: true }).click();
    const aliasRow = page.getByRole('row', { name: /info@shop\.example/ });
    await aliasRow.getByRole('button', { name: 'Delete' }).click();
    await confirmDialog(page).getByText('Delete alias "info@shop.example"?').waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Cancel' }).click();
    await confirmDialog(page).waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
    assert.equal(page.requests.filter((r) => r.method === 'DELETE').length, 0);
    await aliasRow.getByRole('button', { name: 'Delete' }).click();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await toast(page, 'Alias deleted').waitFor();
    assert.equal((await server.api('GET', '/aliases')).body.aliases.length, 0);

    await nav(page, 'Domains').click();
    await page.getByRole('link', { name: 'Mailboxes', exact: true }).click();
    await page.getByRole('row', { name: /dora/ }).getByRole('button', { name: 'Delete' }).click();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await toast(page, 'Mailbox deleted').waitFor();
    assert.equal((await server.api('GET', '/mailboxes')).body.mailboxes.length, 0);

    await nav(page, 'Domains').click();
    await domainRow.getByRole('button', { name: 'Delete' }).click();
    await confirmDialog(page).getByText('Delete domain "shop.example"? This will also remove all mailboxes.').waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await page.getByText('No domains yet.').waitFor();
    assert.equal((await server.api('GET', '/domains')).body.domains.length, 0);
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('the Global card saves its fields and keeps the anti-spam values', async () => {
  const antispam = { dnsbl_enabled: true, dnsbl_zones: 'zen.example', greylist_enabled: true,
    greylist_delay_seconds: 600, greylist_max_age_days: 20 };
  assert.equal((await server.api('PUT', '/config/antispam', antispam)).status, 200);
  const page = await dashboard('/dashboard?tab=settings');
  try {
    await page.getByLabel('Max SMTP connections', { exact: true }).fill('250');
    await page.getByLabel('Relay networks').fill('');
    await page.getByLabel('TLS minimum version').selectOption('1.3');
    await page.getByRole('button', { name: 'Save Global' }).click();
    await toast(page, 'Global config saved').waitFor();
    const g = (await server.api('GET', '/config/global')).body;
    assert.equal(g.max_smtpd_connections, 250);
    assert.equal(g.relay_networks, '127.0.0.0/8');
    assert.equal(g.tls_min_version, '1.3');
    assert.equal(g.spam_remote_network, '');
    for (const key of ['dnsbl_enabled', 'greylist_enabled', 'greylist_delay_seconds', 'greylist_max_age_days']) {
      assert.equal(g[key], antispam[key], key);
    }
    // Mailbox defaults: empty numbers take their defaults.
    await page.getByLabel('Max sends per day').fill('');
    await page.getByRole('button', { name: 'Save Mailbox Defaults' }).click();
    await toast(page, 'Mailbox defaults saved').waitFor();
    assert.equal((await server.api('GET', '/config/mailbox-defaults')).body.max_send_per_day, 500);
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('Apply Mail Config shows the reconcile log', async () => {
  const page = await dashboard('/dashboard?tab=services');
  try {
    await page.getByRole('button', { name: 'Apply Mail Config' }).click();
    const log = page.locator('#reconcile-log');
    await log.locator('div').first().waitFor();
    const lines = await log.locator('div').allTextContents();
    const answer = page.requests.find((r) => r.path === '/api/v1/system/reconcile');
    assert.ok(answer, 'the reconcile was requested');
    assert.ok(lines.length > 1, lines.join('\n'));
    await page.getByRole('status').filter({ hasText: /Mail config applied|Config apply failed/ }).waitFor();
    // A failed run answers 500: the browser logs that resource failure, nothing else.
    assertNoProblems(page, { allow: [/status of 500/] });
  } finally {
    await page.close();
  }
});

test('the firewall rules are stored and applied; the allowlist confirms only real entries', async () => {
  const page = await dashboard('/dashboard?tab=security');
  try {
    await page.getByRole('heading', { level: 1, name: 'Security' }).waitFor();
    await page.getByLabel('Policy for port 25').selectOption('restrict');
    await page.getByLabel('Allowed IPs for port 25').fill(' 203.0.113.5 \n\n198.51.100.0/24');
    await page.getByRole('button', { name: 'Save & Apply Rules' }).click();
    await toast(page, 'Firewall rules saved and applied').waitFor();
    const rule = (await server.api('GET', '/security/firewall/config')).body.ports.find((p) => p.port === 25);
    assert.equal(rule.policy, 'restrict');
    assert.deepEqual(rule.allowed_ips, ['203.0.113.5', '198.51.100.0/24']);
    assert.ok(server.tools.calls('iptables').some((a) => a.join(' ') === '-A TWQL_FW -s 203.0.113.5 -p tcp --dport 25 -j ACCEPT'));
    await page.locator('#fw-status').getByText('Chain TWQL_FW').waitFor();

    // Only comments: an empty list, no question asked.
    const allowlist = page.getByLabel('Allowed addresses or networks, one per line');
    await allowlist.fill('# office\n\n   # home');
    await page.locator('#allowlist-form').getByRole('button', { name: 'Save' }).click();
    await toast(page, 'IP restrictions cleared').waitFor();
    assert.deepEqual(JSON.parse(sent(page, 'PUT', '/security/admin/ips')[0].body), { ips: [] });
    assert.equal(await confirmDialog(page).isVisible(), false);

    // Real entries: asked first; Cancel sends nothing.
    await allowlist.fill('# office\n 127.0.0.1 \n');
    await page.locator('#allowlist-form').getByRole('button', { name: 'Save' }).click();
    await confirmDialog(page).getByText('This will restrict admin access to 1 IP(s). Make sure your current IP is included or you will be locked out.').waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(sent(page, 'PUT', '/security/admin/ips').length, 1);
    await page.locator('#allowlist-form').getByRole('button', { name: 'Save' }).click();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await toast(page, 'IP restrictions saved').waitFor();
    assert.deepEqual(JSON.parse(sent(page, 'PUT', '/security/admin/ips')[1].body), { ips: ['127.0.0.1'] });
    await page.locator('#ip-banner').waitFor({ state: 'hidden' });
    assertNoProblems(page);
  } finally {
    await server.api('PUT', '/security/admin/ips', { ips: [] });
    await page.close();
  }
});

test('"All interfaces" sends an empty list of listen addresses', async () => {
  const page = await dashboard('/dashboard?tab=services');
  try {
    const all = page.locator('#listen-postfix-all');
    await all.waitFor();
    assert.equal(await all.isChecked(), false);
    const loopback = page.getByLabel('127.0.0.1').first();
    assert.equal(await loopback.isChecked(), true);
    await all.check();
    assert.equal(await loopback.isDisabled(), true);
    assert.equal(await loopback.isChecked(), false);
    await page.locator('#listen-postfix-all').locator('xpath=ancestor::div[2]').getByRole('button', { name: 'Save & Restart' }).click();
    await toast(page, 'postfix listen IPs saved and restarted').waitFor();
    assert.deepEqual(JSON.parse(sent(page, 'POST', '/postfix/listen')[0].body), { ips: [] });
    assert.ok(server.tools.calls('postconf').some((a) => a.join(' ') === '-e inet_interfaces = all'));
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('webmail configuration, session disconnect, password check and the about dialog', async () => {
  const page = await dashboard('/dashboard?tab=webmail');
  try {
    // Save Config keeps the stored session secret and sends a new server row with its defaults.
    await page.getByLabel('Listen port').fill('9090');
    await page.getByRole('button', { name: '+ Add Server' }).click();
    const added = page.locator('#wm-servers tr').nth(1);
    await added.getByLabel('Name').fill('Relay');
    await added.getByLabel('IMAP port').fill('');
    await page.getByRole('button', { name: 'Save Config' }).click();
    await toast(page, 'config saved').waitFor();
    const body = JSON.parse(sent(page, 'PUT', '/webmail/config')[0].body);
    assert.deepEqual(body.server, { listen_addr: ':9090', session_secret: '', cookie_secure: false });
    assert.deepEqual(body.mail_servers[1], { name: 'Relay', imap_host: '', imap_port: 993, imap_tls: true,
      tls_skip_verify: false, smtp_host: '', smtp_port: 587, smtp_starttls: true });
    const file = fs.readFileSync(path.join(server.root, 'etc/tarnwell-webmail/config.yaml'), 'utf8');
    assert.match(file, /session_secret: "kept-secret"/);
    assert.match(file, /listen_addr: ":9090"/);

    await nav(page, 'Sessions').click();
    await page.getByRole('row', { name: /carol@example\.com/ }).getByRole('button', { name: 'Disconnect' }).click();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await toast(page, 'carol@example.com disconnected').waitFor();
    assert.ok(server.tools.calls('doveadm').some((a) => a.join(' ') === 'kick carol@example.com'));

    // A wrong current password is the form's error, not the end of the visit.
    await nav(page, 'Security').click();
    await page.getByLabel('Current password').fill('wrong password');
    await page.getByLabel('New password', { exact: true }).fill('short');
    await page.getByLabel('Confirm new password').fill('short');
    await page.getByRole('button', { name: 'Change Password' }).click();
    await toast(page, 'New password must be at least 8 characters').waitFor();
    await page.getByLabel('New password', { exact: true }).fill('a new long password');
    await page.getByLabel('Confirm new password').fill('a new long password');
    await page.getByRole('button', { name: 'Change Password' }).click();
    await toast(page, 'Error: current password is incorrect').waitFor();
    assert.equal(new URL(page.url()).pathname, '/dashboard');
    assert.ok(await page.evaluate(() => localStorage.getItem('token')));

    // The about dialog; Escape closes it and focus goes back to its button.
    await page.getByRole('button', { name: 'About Tarnwell Quayline' }).click();
    const about = page.getByRole('dialog', { name: 'Tarnwell Quayline' });
    await about.getByText(/^Version .+ {2}· {2}Build .+$/).waitFor();
    await about.getByText('Operating System').waitFor();
    await page.keyboard.press('Escape');
    await about.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'about-open');
    assertNoProblems(page, { allow: [/status of 401/] });
  } finally {
    await page.close();
  }
});

test('anti-spam zones are saved as one list; whitelist entries are added and deleted', async () => {
  const page = await dashboard('/dashboard?tab=antispam');
  try {
    await page.getByLabel('Zones (one per line or comma-separated)').fill('zen.example, b.example\n# c.example\n\n d.example ');
    await page.getByLabel('Initial delay (seconds)').fill('');
    await page.getByRole('button', { name: 'Save Anti-Spam Settings' }).click();
    await toast(page, 'anti-spam config saved').waitFor();
    const stored = (await server.api('GET', '/config/antispam')).body;
    assert.equal(stored.dnsbl_zones, 'zen.example,b.example,d.example');
    assert.equal(stored.greylist_delay_seconds, 300);

    const add = page.locator('#wl-form');
    await add.getByRole('button', { name: 'Add' }).click();
    await toast(page, 'Value is required').waitFor();
    assert.equal(sent(page, 'POST', '/antispam/whitelist').length, 0);
    await add.getByLabel('Type').selectOption('domain');
    await add.getByLabel('Value').fill(' partner.example ');
    await add.getByLabel('Note').fill('supplier');
    await add.getByRole('button', { name: 'Add' }).click();
    const row = page.getByRole('row', { name: /partner\.example/ });
    await row.getByText('supplier').waitFor();
    await row.getByRole('button', { name: 'Delete' }).click();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await page.getByText('No whitelist entries.').waitFor();
    assert.equal((await server.api('GET', '/antispam/whitelist')).body.entries.length, 0);
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('DKIM records are shown on one line and copied whole', async () => {
  const record = 'default._domainkey\tIN\tTXT\t( "v=DKIM1; k=rsa; "\n\t  "p=MIIBIjANBgkq" )  ; ----- DKIM key default for keys.example\n';
  const dir = path.join(server.root, 'etc/opendkim/keys/keys.example');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'default.txt'), record);
  const page = await dashboard('/dashboard?tab=dkim', { permissions: ['clipboard-read', 'clipboard-write'] });
  try {
    const row = page.getByRole('row', { name: /keys\.example/ });
    await row.getByText('default._domainkey IN TXT ( "v=DKIM1; k=rsa; " "p=MIIBIjANBgkq" ) ; ----- DKIM key default for keys.example', { exact: true }).waitFor();
    await row.getByRole('button', { name: 'Copy DNS' }).click();
    await toast(page, 'DNS record copied to clipboard').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), record);
    assertNoProblems(page);
  } finally {
    fs.rmSync(path.join(server.root, 'etc/opendkim'), { recursive: true, force: true });
    await page.close();
  }
});

test('a refused token ends the visit at the sign-in page', async () => {
  const page = await newPage(browser, server);
  try {
    await openSignedIn(page, server, '/ui/fonts/inter.css');
    await page.evaluate(() => localStorage.setItem('token', 'not-a-token'));
    await page.goto(`${server.url}/dashboard`);
    await page.waitForURL(`${server.url}/login`);
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('username')), null);
    assertNoProblems(page, { allow: [/status of 401/, /status of 500/] });
  } finally {
    await page.close();
  }
});

test('the tab parameter opens Security and the Mailboxes tab first', async () => {
  for (const [key, title] of [['security', 'Security'], ['mailboxes', 'Mailboxes']]) {
    const page = await dashboard(`/dashboard?tab=${key}`);
    try {
      await page.getByRole('heading', { level: 1, name: title, exact: true }).waitFor();
      assert.equal(await page.locator(`#tab-${key}`).isVisible(), true);
      assert.equal(await page.locator('#tab-overview').isVisible(), false);
      assertNoProblems(page);
    } finally {
      await page.close();
    }
  }
});

test('a structured error without a message shows its code', async () => {
  const page = await dashboard('/dashboard?tab=settings');
  try {
    await page.route('**/api/v1/config/domain-defaults', (route) => route.request().method() === 'PUT'
      ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: { code: 'internal_error' } }) })
      : route.fallback());
    await page.getByRole('button', { name: 'Save Domain Defaults' }).click();
    await toast(page, 'Error: internal_error').waitFor();
    assertNoProblems(page, { allow: [/status of 500/] });
  } finally {
    await page.close();
  }
});

test('names carrying markup are shown as text and run nothing', async () => {
  fakeMailTools(server.tools, { queueSender: `${HOSTILE}@evil.example` });
  const page = await newPage(browser, server);
  try {
    const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    const created = new Date().toISOString();
    await page.route('**/api/v1/domains', (route) => route.fulfill(json({
      domains: [{ id: 7, name: HOSTILE, active: true, outgoing_ip: HOSTILE, created_at: created }] })));
    await page.route('**/api/v1/aliases', (route) => route.fulfill(json({
      aliases: [{ id: 3, domain_id: 7, source: `${HOSTILE}@x`, destination: HOSTILE, created_at: created }] })));
    await openSignedIn(page, server, '/dashboard?tab=domains');
    const link = page.getByRole('link', { name: HOSTILE });
    await link.waitFor();
    assert.equal(await link.getAttribute('href'), `/domain?id=7&name=${encodeURIComponent(HOSTILE)}`);
    await page.getByRole('link', { name: 'Aliases', exact: true }).click();
    await page.getByRole('cell', { name: `${HOSTILE}@x` }).waitFor();
    await nav(page, 'Mail Queue').click();
    await page.getByRole('cell', { name: `${HOSTILE}@evil.example` }).waitFor();
    await nav(page, 'Logs').click();
    await page.locator('#log-view').getByText(HOSTILE).waitFor();
    await screenshot(page, 'dashboard-hostile-names');
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assertNoProblems(page);
  } finally {
    fakeMailTools(server.tools);
    await page.close();
  }
});

test('certificate states: expiring soon, and valid without an expiry', async () => {
  const page = await newPage(browser, server);
  try {
    const soon = new Date(Date.now() + 29 * 86400000).toISOString();
    await page.route('**/api/v1/tls/certs', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ certs: [
        { id: 1, hostname: 'soon.example', cert_path: '/etc/tls/soon.pem', key_path: '/k', issuer: 'letsencrypt', expires_at: soon, created_at: soon },
        { id: 2, hostname: 'open.example', cert_path: '/etc/tls/open.pem', key_path: '/k', issuer: 'self', created_at: soon },
      ] }),
    }));
    await openSignedIn(page, server, '/dashboard?tab=tls');
    const soonRow = page.getByRole('row', { name: /soon\.example/ });
    await soonRow.getByText('Expiring Soon').waitFor();
    await soonRow.getByText("Let's Encrypt").waitFor();
    const openRow = page.getByRole('row', { name: /open\.example/ });
    await openRow.getByText('Valid', { exact: true }).waitFor();
    await openRow.getByText('Self-signed').waitFor();
    await openRow.getByRole('cell', { name: '—', exact: true }).waitFor();
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

// Today's (and one older) send counters written straight into the table the policy server keeps.
function recordSends(counts) {
  const values = counts.map(([id, day, count]) => `(${Number(id)}, ${day}, ${Number(count)})`).join(', ');
  execFileSync('/usr/bin/psql', [server.dbUrl, '-qAtc',
    `INSERT INTO send_rate_log (mailbox_id, send_date, send_count) VALUES ${values}`]);
}

test('the Sent today card lists counters highest first and resets one after asking', async () => {
  const made = async (apiPath, body) => {
    const res = await server.api('POST', apiPath, body);
    assert.equal(res.status, 201, JSON.stringify(res.body));
    return res.body;
  };
  const domain = await made('/domains', { name: 'rates.example' });
  const ann = await made('/mailboxes', { domain_id: domain.id, username: 'ann', password: 'ann-pass-1', quota: 0 });
  const ben = await made('/mailboxes', { domain_id: domain.id, username: 'ben', password: 'ben-pass-1', quota: 0 });
  recordSends([[ann.id, 'CURRENT_DATE', 5], [ben.id, 'CURRENT_DATE', 12], [ann.id, 'CURRENT_DATE - 1', 99]]);
  const page = await dashboard();
  try {
    const body = page.locator('#ov-sent-body');
    await body.getByRole('row', { name: /ann@rates\.example/ }).waitFor();
    const rows = async () => (await body.getByRole('row').allInnerTexts()).map((t) => t.split('\t').slice(0, 2));
    // Yesterday's 99 is not today's count.
    assert.deepEqual(await rows(), [['ben@rates.example', '12'], ['ann@rates.example', '5']]);
    await screenshot(page, 'dashboard-overview-sent-today');

    const annRow = body.getByRole('row', { name: /ann@rates\.example/ });
    await annRow.getByRole('button', { name: 'Reset' }).click();
    await confirmDialog(page).getByText("Reset today's send count of ann@rates.example?").waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Cancel' }).click();
    await confirmDialog(page).waitFor({ state: 'hidden' });
    assert.equal(sent(page, 'POST', `/policyd/reset/${ann.id}`).length, 0);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Reset');

    await annRow.getByRole('button', { name: 'Reset' }).click();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await toast(page, 'send count reset').waitFor();
    await annRow.waitFor({ state: 'detached' });
    assert.deepEqual(await rows(), [['ben@rates.example', '12']]);
    assert.equal(sent(page, 'POST', `/policyd/reset/${ann.id}`).length, 1);
    const status = await server.api('GET', '/policyd/status');
    assert.deepEqual(status.body.rate_logs.map((r) => [r.address, r.send_count]), [['ben@rates.example', 12]]);
    // The older row stays where it was.
    assert.equal(execFileSync('/usr/bin/psql', [server.dbUrl, '-Atc',
      `SELECT send_count FROM send_rate_log WHERE mailbox_id = ${Number(ann.id)}`], { encoding: 'utf8' }).trim(), '99');
    assertNoProblems(page);
  } finally {
    await page.close();
    await server.api('DELETE', `/domains/${domain.id}`);
  }
});

test('the Sent today card: nobody yet, an error in place, and an address with markup as text', async () => {
  const page = await newPage(browser, server);
  try {
    let answer = { status: 200, body: { rate_logs: [] } };
    await page.route('**/api/v1/policyd/status', (route) => route.fulfill({
      status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) }));
    await page.clock.install();
    await openSignedIn(page, server, '/dashboard');
    const body = page.locator('#ov-sent-body');
    await body.getByText('Nobody has sent mail today').waitFor();

    // An error stays in the card; the 10 s refresh would otherwise pile up notifications.
    answer = { status: 503, body: { error: 'database not available' } };
    await nav(page, 'Dashboard').click();
    await body.getByText('Error: database not available').waitFor();
    assert.equal(await page.getByRole('status').filter({ hasText: 'database not available' }).count(), 0);

    answer = { status: 200, body: { rate_logs: [{ mailbox_id: 4, address: `${HOSTILE}@x`, send_date: new Date().toISOString(), send_count: 3 }] } };
    await nav(page, 'Dashboard').click();
    await body.getByRole('cell', { name: `${HOSTILE}@x` }).waitFor();
    await body.getByRole('button', { name: 'Reset' }).click();
    await confirmDialog(page).getByText(`Reset today's send count of ${HOSTILE}@x?`).waitFor();
    // The 10 s refresh comes while the question is open: the row and its button stay, so
    // Cancel hands the focus back to that button.
    const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/v1/stats/mail'));
    await page.clock.runFor(10000);
    await refreshed;
    await page.waitForLoadState('networkidle');
    await confirmDialog(page).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await body.getByRole('button', { name: 'Reset' }).evaluate((b) => b === document.activeElement), true);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assertNoProblems(page, { allow: [/status of 503/] });
  } finally {
    await page.close();
  }
});

// A password change refuses the tokens issued before it, so the dashboard signs in again
// with the new password and the visit goes on; Logout signs the token out on the server,
// so a copy of it is refused too. A server of its own: the password changes.
test('a password change keeps the visit on a new token, and Logout signs the token out', async () => {
  const own = await startServer();
  fakeMailTools(own.tools);
  const page = await newPage(browser, own);
  try {
    const first = await openSignedIn(page, own, '/dashboard?tab=security');
    await page.getByLabel('Current password').fill(ADMIN_PASSWORD);
    await page.getByLabel('New password', { exact: true }).fill('a new long password');
    await page.getByLabel('Confirm new password').fill('a new long password');
    await page.getByRole('button', { name: 'Change Password' }).click();
    await toast(page, 'admin password updated').waitFor();
    const verify = async (t) => (await fetch(`${own.url}/auth/verify`, { headers: { Authorization: `Bearer ${t}` } })).status;
    // The new token is stored once the page's own sign-in has answered.
    let second = first;
    for (let i = 0; i < 100 && second === first; i++) {
      await new Promise((r) => setTimeout(r, 50));
      second = await page.evaluate(() => localStorage.getItem('token'));
    }
    assert.notEqual(second, first);
    assert.equal(await verify(first), 401);
    assert.equal(await verify(second), 200);
    await nav(page, 'Domains').click();
    assert.equal(new URL(page.url()).pathname, '/dashboard');

    const loggedOut = page.waitForResponse(`${own.url}/auth/logout`);
    await page.getByRole('button', { name: 'Logout' }).click();
    assert.equal((await loggedOut).status(), 200);
    await page.waitForURL(`${own.url}/login`);
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
    assert.equal(await verify(second), 401);
    assertNoProblems(page, { allow: [/status of 401/] });
  } finally {
    await page.close();
    await own.stop();
  }
});
