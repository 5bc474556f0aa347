// The domain page's check of the published DNS records against the real server, which asks
// a DNS stub on loopback (DNS_CHECK_NAMESERVER): a badge in words per record, the values
// found on hover and expanded, and Recheck busy while the server asks again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import {
  startServer, launchBrowser, newPage, openSignedIn, assertNoProblems, screenshot, assertNoSideScroll,
} from './lib/harness.mjs';

const DOMAIN = 'checked.example';
const ADDRESS = '192.0.2.10';
const TYPES = { A: 1, PTR: 12, MX: 15, TXT: 16, AAAA: 28 };

// A small authoritative server: answers from `zone` ("name TYPE" → list of record data),
// NXDOMAIN for names it has nothing at, and silence for names in `silent`.
class DnsStub {
  constructor() {
    this.zone = new Map();
    this.silent = new Set();
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (query, peer) => {
      const reply = this.answer(query);
      if (reply) this.socket.send(reply, peer.port, peer.address);
    });
  }

  start() {
    return new Promise((resolve) => this.socket.bind(0, '127.0.0.1', () => resolve(this.socket.address().port)));
  }

  stop() { return new Promise((resolve) => this.socket.close(resolve)); }

  set(records, silent = []) {
    this.zone = new Map(Object.entries(records));
    this.silent = new Set(silent);
  }

  answer(query) {
    let at = 12;
    const labels = [];
    while (query[at]) { labels.push(query.subarray(at + 1, at + 1 + query[at]).toString('latin1')); at += query[at] + 1; }
    const name = labels.join('.').toLowerCase();
    const type = query.readUInt16BE(at + 1);
    if (this.silent.has(name)) return null;
    const typeName = Object.keys(TYPES).find((t) => TYPES[t] === type);
    const data = this.zone.get(`${name} ${typeName}`) || [];
    const exists = [...this.zone.keys()].some((k) => k.startsWith(name + ' '));
    const header = Buffer.alloc(12);
    query.copy(header, 0, 0, 2);
    header[2] = 0x84 | (query[2] & 1);
    header[3] = exists ? 0 : 3;
    header.writeUInt16BE(1, 4);
    header.writeUInt16BE(data.length, 6);
    const records = data.map((value) => {
      const rdata = encodeData(typeName, value);
      const fixed = Buffer.alloc(10);
      fixed.writeUInt16BE(type, 0);
      fixed.writeUInt16BE(1, 2);
      fixed.writeUInt32BE(3600, 4);
      fixed.writeUInt16BE(rdata.length, 8);
      return Buffer.concat([Buffer.from([0xc0, 12]), fixed, rdata]);
    });
    return Buffer.concat([header, query.subarray(12, at + 5), ...records]);
  }
}

const encodeName = (name) => Buffer.concat([...name.split('.').filter(Boolean).map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l)])), Buffer.from([0])]);

function encodeData(type, value) {
  if (type === 'A') return Buffer.from(value.split('.').map(Number));
  if (type === 'MX') {
    const [pref, host] = value.split(' ');
    const head = Buffer.alloc(2);
    head.writeUInt16BE(Number(pref));
    return Buffer.concat([head, encodeName(host)]);
  }
  // TXT: a list of strings, each led by its length.
  if (type === 'TXT') return Buffer.concat(value.map((s) => Buffer.concat([Buffer.from([s.length]), Buffer.from(s)])));
  return encodeName(value);
}

const PUBLISHED = {
  [`${DOMAIN} MX`]: [`10 mail.${DOMAIN}`],
  [`mail.${DOMAIN} A`]: [ADDRESS],
  // Another host's address instead of this server's.
  [`${DOMAIN} TXT`]: [['v=spf1 ip4:198.51.100.7 ', '~all']],
  [`_dmarc.${DOMAIN} TXT`]: [[`v=DMARC1; p=none; rua=mailto:postmaster@${DOMAIN}`]],
};
const REVERSE = '10.2.0.192.in-addr.arpa';

let stub;
let server;
let browser;
let domain;

before(async () => {
  stub = new DnsStub();
  const port = await stub.start();
  server = await startServer({ env: { DNS_CHECK_NAMESERVER: `127.0.0.1:${port}` } });
  const created = await server.api('POST', '/domains', { name: DOMAIN, outgoing_ip: ADDRESS });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  domain = created.body;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await stub?.stop();
});

const badgeOf = (page, record) => page.locator(`tr[data-record="${record}"] td.dns-published .badge`);

async function badges(page) {
  return page.locator('.dns-table tbody tr').evaluateAll((rows) =>
    rows.map((r) => [r.dataset.record, r.querySelector('td.dns-published .badge').textContent]));
}

test('DNS check: a badge in words per record, found values on hover and expanded, Recheck asks again', async () => {
  // The PTR query gets no answer: the check waits for it, so its busy state can be seen.
  stub.set(PUBLISHED, [REVERSE]);
  const page = await newPage(browser, server);
  await openSignedIn(page, server, `/domain?id=${domain.id}`);
  await page.getByRole('tab', { name: 'DNS Records' }).click();
  const recheck = page.locator('#dns-recheck');
  await page.getByText('Checking the published records…').waitFor();
  assert.equal(await recheck.isDisabled(), true);
  assert.match(await recheck.textContent(), /Checking/);

  await page.locator('#panel-dns[aria-busy="false"]').waitFor({ timeout: 15000 });
  assert.deepEqual(await badges(page), [
    ['MX', 'OK'], ['Mail host', 'OK'], ['SPF', 'Different'], ['DKIM', 'Missing'], ['DMARC', 'OK'], ['PTR', 'Error'],
  ]);
  assert.deepEqual(await page.locator('.dns-table thead th').allTextContents(), ['Record', 'Host', 'Type', 'Value', 'Published']);
  assert.equal(await recheck.isDisabled(), false);
  assert.equal(await recheck.textContent(), 'Recheck');

  // What DNS holds: on hover and in the list that expands.
  assert.equal(await badgeOf(page, 'SPF').getAttribute('title'), 'Found: v=spf1 ip4:198.51.100.7 ~all');
  const spf = page.locator('tr[data-record="SPF"] td.dns-published');
  await spf.getByText('Found', { exact: true }).click();
  await spf.locator('li', { hasText: 'v=spf1 ip4:198.51.100.7 ~all' }).waitFor();
  assert.equal(await badgeOf(page, 'DKIM').getAttribute('title'), 'Nothing published');
  assert.match(await badgeOf(page, 'PTR').getAttribute('title'), /^Error: .*no answer in time/);
  // The expected values stay beside the badges, as the server built them.
  assert.equal(await page.locator('tr[data-record="SPF"] td.dns-value code').textContent(), `v=spf1 ip4:${ADDRESS} mx ~all`);
  await screenshot(page, 'domain-dns-check');

  // Mended at the provider: Recheck is busy while the server asks again, then says so.
  stub.set({
    ...PUBLISHED,
    [`${DOMAIN} TXT`]: [[`v=spf1 ip4:${ADDRESS} mx -all`]],
    [`${REVERSE} PTR`]: [`mail.${DOMAIN}`],
  });
  await recheck.click();
  await page.locator('#panel-dns[aria-busy="false"]').waitFor();
  await badgeOf(page, 'PTR').filter({ hasText: 'OK' }).waitFor();
  assert.deepEqual(await badges(page), [
    ['MX', 'OK'], ['Mail host', 'OK'], ['SPF', 'OK'], ['DKIM', 'Missing'], ['DMARC', 'OK'], ['PTR', 'OK'],
  ]);

  await page.setViewportSize({ width: 360, height: 800 });
  await assertNoSideScroll(page);
  await screenshot(page, 'domain-dns-check-360');
  assertNoProblems(page, { allow: [/status of 404/] });
});
