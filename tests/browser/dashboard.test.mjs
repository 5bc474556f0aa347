// The dashboard in a real browser: every tab against the real server with stand-in mail
// tools, the create/delete dialogs (their errors inside them), suspend and resume, the typed
// confirmation of a domain deletion, filters, backup and restore, the tab in the address,
// settings, reconcile, security forms with the lockout questions, the session end on a 401,
// and names carrying markup shown as text.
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
      page.requests.push({ method: r.method(), path: new URL(r.url()).pathname, search: new URL(r.url()).search, body: r.postData() });
    }
  });
  await openSignedIn(page, server, pagePath);
  await page.waitForLoadState('networkidle');
  return page;
}

const sent = (page, method, apiPath) => page.requests.filter((r) => r.method === method && r.path === `/api/v1${apiPath}`);
const toast = (page, text) => page.getByRole('status').filter({ hasText: text });
const confirmDialog = (page) => page.getByRole('dialog', { name: 'Please confirm' });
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
    // An empty name is refused by the page, inside the dialog.
    await domainDialog.getByRole('button', { name: 'Add Domain' }).click();
    await domainDialog.getByRole('alert').filter({ hasText: 'Enter a domain name' }).waitFor();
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
    await mailboxDialog.getByRole('alert').filter({ hasText: 'All fields required' }).waitFor();
    await mailboxDialog.getByLabel('Domain').selectOption({ label: 'shop.example' });
    await mailboxDialog.getByLabel('User name').fill(' dora ');
    await mailboxDialog.getByLabel('Password').fill('a long password');
    assert.equal(await mailboxDialog.getByLabel('Quota (MB, 0 = unlimited)').inputValue(), '1024');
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
    await confirmDialog(page).getByText('Delete mailbox "dora@shop.example"? Its stored mail is deleted with it. This cannot be undone.').waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await toast(page, 'Mailbox deleted').waitFor();
    assert.equal((await server.api('GET', '/mailboxes')).body.mailboxes.length, 0);

    // The domain's deletion names what goes with it and wants the name typed.
    const shop = (await server.api('GET', '/domains')).body.domains[0];
    for (const user of ['ed', 'flo']) {
      await server.api('POST', '/mailboxes', { domain_id: shop.id, username: user, password: 'pw-' + user });
    }
    await server.api('POST', '/aliases', { source: 'sales@shop.example', destination: 'ed@shop.example' });
    await nav(page, 'Domains').click();
    await domainRow.getByRole('button', { name: 'Delete' }).click();
    const typed = confirmDialog(page);
    await typed.getByText('Delete domain "shop.example"? Its 2 mailboxes (with their stored mail) and 1 alias are deleted with it. This cannot be undone.').waitFor();
    const deleteButton = typed.getByRole('button', { name: 'Delete Domain' });
    assert.equal(await deleteButton.isDisabled(), true);
    await typed.getByLabel('Type shop.example to confirm').fill('shop.exampl');
    assert.equal(await deleteButton.isDisabled(), true);
    await page.keyboard.press('Enter');
    assert.equal(page.requests.filter((r) => r.method === 'DELETE' && r.path.startsWith('/api/v1/domains')).length, 0);
    await typed.getByLabel('Type shop.example to confirm').fill('shop.example');
    await screenshot(page, 'dashboard-domain-delete-typed');
    await page.setViewportSize({ width: 360, height: 800 });
    await assertNoSideScroll(page);
    await screenshot(page, 'dashboard-domain-delete-typed-360');
    await page.setViewportSize({ width: 1280, height: 800 });
    await deleteButton.click();
    await page.getByText('No domains yet.').waitFor();
    assert.equal((await server.api('GET', '/domains')).body.domains.length, 0);
    assert.equal((await server.api('GET', '/mailboxes')).body.mailboxes.length, 0);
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
    // Sizes in MB, stored in bytes.
    assert.equal(await page.getByLabel('Message size limit (MB)').first().inputValue(), String(g.message_size_limit / 1048576));
    await page.locator('#d-quota').fill('2048');
    await page.getByRole('button', { name: 'Save Domain Defaults' }).click();
    await toast(page, 'Domain defaults saved').waitFor();
    assert.equal((await server.api('GET', '/config/domain-defaults')).body.quota_total_bytes, 2147483648);
    assert.equal(await page.getByText('Total quota (MB, 0 = unlimited)').count(), 1);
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

test('Apply Mail Config shows what would change first: Cancel applies nothing, Apply applies', async () => {
  const page = await dashboard('/dashboard?tab=services');
  try {
    const runs = (search) => sent(page, 'POST', '/system/reconcile').filter((r) => r.search === search).length;
    const reloads = () => server.tools.calls('systemctl').filter((a) => a[0] === 'reload-or-restart').length;
    const reloadsBefore = reloads();
    // Dovecot's files as on a host never reconciled (background runs of earlier tests wrote them).
    fs.rmSync(path.join(server.root, 'etc/dovecot'), { recursive: true, force: true });
    const apply = page.getByRole('button', { name: 'Apply Mail Config' });
    const dialog = page.getByRole('dialog', { name: 'Apply mail config?' });

    await apply.click();
    await dialog.waitFor();
    // The files a run would write, each with its diff, added lines classed for their colour.
    const auth = dialog.getByRole('heading', { name: '/etc/dovecot/conf.d/10-auth.conf (new file)' });
    await auth.waitFor();
    const addedLines = dialog.locator('.diffview .d-add');
    assert.ok(await addedLines.count() > 1);
    assert.ok((await addedLines.allTextContents()).includes('+auth_mechanisms = plain login'));
    assert.equal(await dialog.locator('.diffview .d-add img').count(), 0);
    // The database password is never shown.
    const text = await dialog.innerText();
    assert.ok(text.includes('password=********'), text);
    assert.match(await dialog.locator('#reconcile-reloads').innerText(), /dovecot, postfix/);
    // No postfix among the stand-ins: not checked, as a real run would not check it.
    await dialog.getByText('postfix check: not checked').waitFor();
    await screenshot(page, 'dashboard-reconcile-dry-run');
    assert.equal(runs('?dry_run=1'), 1);

    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(runs(''), 0, 'Cancel applied the config');
    assert.equal(reloads(), reloadsBefore, 'a dry run reloaded a service');

    await apply.click();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    const log = page.locator('#reconcile-log');
    await log.locator('div').first().waitFor();
    const lines = await log.locator('div').allTextContents();
    assert.ok(lines.length > 1, lines.join('\n'));
    await toast(page, /Mail config applied|Config apply failed/).waitFor();
    assert.equal(runs(''), 1);
    assert.equal(runs('?dry_run=1'), 2);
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

    // The address the server sees is shown; a list without it is saved only after a question.
    await page.locator('#allowlist-you').getByText('Your address: 127.0.0.1', { exact: true }).waitFor();
    await allowlist.fill('# office\n 192.0.2.0/24 \n');
    await page.locator('#allowlist-form').getByRole('button', { name: 'Save' }).click();
    await confirmDialog(page).getByText('Your address 127.0.0.1 is not in this list. Once it is saved, this browser is locked out of the panel', { exact: false }).waitFor();
    await screenshot(page, 'dashboard-allowlist-lockout');
    await page.setViewportSize({ width: 360, height: 800 });
    await assertNoSideScroll(page);
    await screenshot(page, 'dashboard-allowlist-lockout-360');
    await page.setViewportSize({ width: 1280, height: 800 });
    await confirmDialog(page).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(sent(page, 'PUT', '/security/admin/ips').length, 1);
    // A list that holds this browser's network asks nothing.
    await allowlist.fill('# office\n 127.0.0.0/8 \n');
    await page.locator('#allowlist-form').getByRole('button', { name: 'Save' }).click();
    await toast(page, 'IP restrictions saved').waitFor();
    assert.equal(await confirmDialog(page).isVisible(), false);
    assert.deepEqual(JSON.parse(sent(page, 'PUT', '/security/admin/ips')[1].body), { ips: ['127.0.0.0/8'] });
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

test('the tab is in the address: Back returns to the previous tab, a reload keeps it', async () => {
  const page = await dashboard('/dashboard');
  try {
    await page.getByRole('heading', { level: 1, name: 'Dashboard', exact: true }).waitFor();
    assert.equal(new URL(page.url()).search, '?tab=overview');
    await openTab(page, 'Security', 'Security');
    assert.equal(new URL(page.url()).search, '?tab=security');
    await openTab(page, 'Settings', 'Settings');
    await page.goBack();
    await page.getByRole('heading', { level: 1, name: 'Security', exact: true }).waitFor();
    assert.equal(await nav(page, 'Security').getAttribute('aria-current'), 'page');
    await page.goForward();
    await page.getByRole('heading', { level: 1, name: 'Settings', exact: true }).waitFor();
    await page.reload();
    await page.getByRole('heading', { level: 1, name: 'Settings', exact: true }).waitFor();
    assert.equal(await page.locator('#tab-settings').isVisible(), true);
    // A link between tabs is a step in the history too.
    await openTab(page, 'Domains', 'Domains');
    await page.getByRole('link', { name: 'Aliases', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Aliases', exact: true }).waitFor();
    assert.equal(new URL(page.url()).search, '?tab=aliases');
    await page.goBack();
    await page.getByRole('heading', { level: 1, name: 'Domains', exact: true }).waitFor();
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('at 360 px every menu entry is in sight without scrolling sideways', async () => {
  const page = await dashboard('/dashboard', { width: 360, height: 740 });
  try {
    const boxes = await page.locator('#nav .nav-item:not([hidden])').evaluateAll((items) =>
      items.map((i) => { const r = i.getBoundingClientRect(); return [i.textContent, r.left, r.right, r.width]; }));
    assert.equal(boxes.length, 13);
    for (const [label, left, right, width] of boxes) {
      assert.ok(left >= 0 && right <= 360 && width > 60, `${label}: ${left}..${right}`);
    }
    await nav(page, 'Audit').click();
    await page.getByRole('heading', { level: 1, name: 'Audit Log', exact: true }).waitFor();
    await assertNoSideScroll(page);
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, 'dashboard-menu-360');
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('the overview polls only while the browser tab is visible', async () => {
  const page = await newPage(browser, server);
  try {
    await page.clock.install();
    const polls = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/v1/postfix/status') polls.push(r); });
    await openSignedIn(page, server, '/dashboard');
    await page.locator('#ov-postfix').getByText('Running').waitFor();
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    const pollsReach = async (n, what) => {
      for (let i = 0; i < 100 && polls.length < n; i++) await page.waitForTimeout(50);
      assert.ok(polls.length >= n, `${what}: ${polls.length} polls`);
    };
    await page.clock.runFor(10500);
    await pollsReach(2, 'while visible');
    const visible = polls.length;
    await setHidden(true);
    await page.clock.runFor(60000);
    // Nothing is asked for: a request made by the timers would have been seen by now.
    await page.evaluate(() => fetch('/ui/fonts/inter.css').then((r) => r.text()));
    assert.equal(polls.length, visible, 'no poll while hidden');
    await setHidden(false);
    await pollsReach(visible + 1, 'on coming back');
    assertNoProblems(page);
  } finally {
    await page.close();
  }
});

test('domains, mailboxes and aliases are filtered, suspended and resumed from their lists', async () => {
  const made = [];
  for (const name of ['alpha.example', 'beta.example']) made.push((await server.api('POST', '/domains', { name })).body);
  const bea = (await server.api('POST', '/mailboxes', { domain_id: made[1].id, username: 'bea', password: 'pw-bea', quota: 0 })).body;
  await server.api('POST', '/mailboxes', { domain_id: made[0].id, username: 'al', password: 'pw-al', quota: 5368709120 });
  await server.api('POST', '/aliases', { source: 'info@beta.example', destination: 'bea@beta.example' });
  await server.api('POST', '/aliases', { source: 'info@alpha.example', destination: 'al@alpha.example' });
  const page = await dashboard('/dashboard?tab=domains');
  try {
    const rows = (id) => page.locator(`#${id} tr`).allTextContents();
    await page.getByRole('row', { name: /beta\.example/ }).waitFor();
    await page.getByLabel('Filter domains').fill('BETA');
    assert.equal((await rows('domains-body')).length, 1);
    assert.match((await rows('domains-body'))[0], /beta\.example/);
    await page.getByLabel('Filter domains').fill('nothing-like-it');
    await page.getByText('Nothing matches the filter.').waitFor();
    await page.getByLabel('Filter domains').fill('');

    // Suspend asks first, Resume does not; the row and the database follow.
    const beta = page.getByRole('row', { name: /beta\.example/ });
    await beta.getByRole('button', { name: 'Suspend' }).click();
    await confirmDialog(page).getByText('Suspend domain "beta.example"? None of its mailboxes can sign in or send', { exact: false }).waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await toast(page, 'Domain beta.example suspended').waitFor();
    await beta.getByText('Suspended').waitFor();
    assert.equal((await server.api('GET', '/domains')).body.domains.find((d) => d.id === made[1].id).active, false);
    await screenshot(page, 'dashboard-domain-suspended');
    await beta.getByRole('button', { name: 'Resume' }).click();
    await toast(page, 'Domain beta.example resumed').waitFor();
    assert.equal((await server.api('GET', '/domains')).body.domains.find((d) => d.id === made[1].id).active, true);

    await page.getByRole('link', { name: 'Mailboxes', exact: true }).click();
    const beaRow = page.getByRole('row', { name: /bea/ });
    await beaRow.getByText('Unlimited').waitFor();
    await page.getByRole('row', { name: /\bal\b/ }).getByText('5 GB').waitFor();
    await page.getByLabel('Filter mailboxes').fill('@beta');
    assert.equal((await rows('mailboxes-body')).length, 1);
    await beaRow.getByRole('button', { name: 'Suspend' }).click();
    await confirmDialog(page).getByText('Suspend mailbox "bea@beta.example"?', { exact: false }).waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Confirm' }).click();
    await beaRow.getByText('Suspended').waitFor();
    const effective = (await server.api('GET', `/mailboxes/${bea.id}/effective`)).body;
    assert.equal(effective.mailbox_active, false);
    await page.getByLabel('Filter mailboxes').fill('suspended');
    assert.equal((await rows('mailboxes-body')).length, 1);
    await screenshot(page, 'dashboard-mailbox-suspended');
    await page.setViewportSize({ width: 360, height: 800 });
    await assertNoSideScroll(page);
    await screenshot(page, 'dashboard-mailbox-suspended-360');
    await page.setViewportSize({ width: 1280, height: 800 });
    await beaRow.getByRole('button', { name: 'Resume' }).click();
    await toast(page, 'Mailbox bea@beta.example resumed').waitFor();
    assert.equal((await server.api('GET', `/mailboxes/${bea.id}/effective`)).body.mailbox_active, true);

    await nav(page, 'Domains').click();
    await page.getByRole('link', { name: 'Aliases', exact: true }).click();
    await page.getByRole('row', { name: /info@alpha/ }).waitFor();
    await page.getByLabel('Filter aliases').fill('alpha');
    assert.deepEqual((await rows('aliases-body')).map((t) => t.includes('info@alpha.example')), [true]);
    const patches = page.requests.filter((r) => r.method === 'PATCH').map((r) => [r.path, JSON.parse(r.body)]);
    assert.deepEqual(patches, [
      [`/api/v1/domains/${made[1].id}`, { active: false }], [`/api/v1/domains/${made[1].id}`, { active: true }],
      [`/api/v1/mailboxes/${bea.id}`, { active: false }], [`/api/v1/mailboxes/${bea.id}`, { active: true }],
    ]);
    assertNoProblems(page);
  } finally {
    await page.close();
    for (const d of made) await server.api('DELETE', `/domains/${d.id}`);
  }
});

test('an error of the server shows inside the dialog that sent the form', async () => {
  const taken = (await server.api('POST', '/domains', { name: 'taken.example' })).body;
  const page = await dashboard('/dashboard?tab=domains');
  try {
    await page.getByRole('button', { name: '+ Add Domain' }).click();
    const dialog = page.locator('#domain-dialog');
    await dialog.getByLabel('Domain name').fill('taken.example');
    await dialog.getByRole('button', { name: 'Add Domain' }).click();
    const error = dialog.getByRole('alert');
    await error.filter({ hasText: /^Error: / }).waitFor();
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await toast(page, 'Error:').count(), 0, 'not under the backdrop');
    await screenshot(page, 'dashboard-dialog-error');
    await page.setViewportSize({ width: 360, height: 800 });
    await assertNoSideScroll(page);
    await screenshot(page, 'dashboard-dialog-error-360');
    await page.setViewportSize({ width: 1280, height: 800 });
    // Typing clears it.
    await dialog.getByLabel('Domain name').fill('taken2.example');
    assert.equal(await error.count(), 0);
    await page.keyboard.press('Escape');
    assertNoProblems(page, { allow: [/status of 500/] });
  } finally {
    await page.close();
    await server.api('DELETE', `/domains/${taken.id}`);
  }
});

test('a backup is downloaded and restored after a question that says what is replaced', async () => {
  const kept = (await server.api('POST', '/domains', { name: 'kept.example' })).body;
  await server.api('POST', '/mailboxes', { domain_id: kept.id, username: 'kim', password: 'pw-kim' });
  const page = await dashboard('/dashboard?tab=settings');
  try {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download Backup' }).click(),
    ]);
    assert.match(download.suggestedFilename(), /^quayline-backup-[0-9-]+\.json$/);
    const file = await download.path();
    const snapshot = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(snapshot.schema_version, 2);
    assert.deepEqual(snapshot.domains.map((d) => d.name), ['kept.example']);
    await toast(page, 'Backup downloaded').waitFor();

    // Changed after the backup: the restore brings the saved state back.
    await server.api('POST', '/domains', { name: 'later.example' });
    await page.locator('#backup-file').setInputFiles(file);
    const question = confirmDialog(page);
    await question.getByText(/^Restore ".*"\? Every domain, mailbox and alias now on this server is replaced by the 1 domain, 1 mailbox and 0 aliases of the backup\. Stored mail is not touched\.$/).waitFor();
    await screenshot(page, 'dashboard-restore-question');
    await page.setViewportSize({ width: 360, height: 800 });
    await assertNoSideScroll(page);
    await screenshot(page, 'dashboard-restore-question-360');
    await page.setViewportSize({ width: 1280, height: 800 });
    await question.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(sent(page, 'POST', '/backup/restore').length, 0);
    await page.locator('#backup-file').setInputFiles(file);
    await question.getByRole('button', { name: 'Restore' }).click();
    await toast(page, 'Backup restored').waitFor();
    assert.deepEqual((await server.api('GET', '/domains')).body.domains.map((d) => d.name), ['kept.example']);
    assert.deepEqual((await server.api('GET', '/mailboxes')).body.mailboxes.map((m) => m.username), ['kim']);
    assertNoProblems(page);
  } finally {
    await page.close();
    for (const d of (await server.api('GET', '/domains')).body.domains) await server.api('DELETE', `/domains/${d.id}`);
  }
});

test('a firewall change that closes or narrows the panel\'s own port asks first', async () => {
  const ports = (await server.api('GET', '/security/firewall/config')).body.ports;
  await server.api('PUT', '/security/firewall/config', {
    ports: [...ports, { port: server.port, service: 'panel', description: 'this panel', policy: 'allow', allowed_ips: [] }],
  });
  const page = await dashboard('/dashboard?tab=security');
  try {
    await page.locator('#fw-you').getByText('Your address: 127.0.0.1', { exact: true }).waitFor();
    const policy = page.getByLabel(`Policy for port ${server.port}`);
    const save = page.getByRole('button', { name: 'Save & Apply Rules' });
    await policy.selectOption('block');
    await save.click();
    await confirmDialog(page).getByText(`Port ${server.port} is the port of this panel: blocking it locks every browser out of the panel. Apply anyway?`).waitFor();
    await screenshot(page, 'dashboard-firewall-lockout');
    await confirmDialog(page).getByRole('button', { name: 'Cancel' }).click();
    await policy.selectOption('restrict');
    await page.getByLabel(`Allowed IPs for port ${server.port}`).fill('203.0.113.9');
    await save.click();
    await confirmDialog(page).getByText(`your address 127.0.0.1 is not among its allowed IPs`, { exact: false }).waitFor();
    await confirmDialog(page).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(sent(page, 'PUT', '/security/firewall/config').length, 0);
    // This browser's address among them: applied without a question.
    await page.getByLabel(`Allowed IPs for port ${server.port}`).fill('203.0.113.9\n127.0.0.1');
    await save.click();
    await toast(page, 'Firewall rules saved and applied').waitFor();
    assert.equal(await confirmDialog(page).isVisible(), false);
    const rule = (await server.api('GET', '/security/firewall/config')).body.ports.find((p) => p.port === server.port);
    assert.deepEqual([rule.policy, rule.allowed_ips], ['restrict', ['203.0.113.9', '127.0.0.1']]);
    assertNoProblems(page);
  } finally {
    await page.close();
    await server.api('PUT', '/security/firewall/config', { ports });
  }
});
