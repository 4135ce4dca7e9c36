// SHA-256, HMAC-SHA256, the UTF-8 size and the constant-time comparison of
// the extension's relay proof, against RFC 4231 and node's own crypto.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { loadExtension } = require('./harness');

const { t } = loadExtension();
const bytes = (hex) => [...Buffer.from(hex, 'hex')];
const ascii = (s) => [...Buffer.from(s, 'latin1')];
const hex = (arr) => Buffer.from(arr).toString('hex');

test('HMAC-SHA256 matches the RFC 4231 test cases', () => {
  const cases = [
    { key: bytes('0b'.repeat(20)), data: ascii('Hi There'),
      mac: 'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7' },
    { key: ascii('Jefe'), data: ascii('what do ya want for nothing?'),
      mac: '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843' },
    { key: bytes('aa'.repeat(20)), data: bytes('dd'.repeat(50)),
      mac: '773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe' },
    { key: bytes('0102030405060708090a0b0c0d0e0f10111213141516171819'), data: bytes('cd'.repeat(50)),
      mac: '82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b' },
    { key: bytes('aa'.repeat(131)), data: ascii('Test Using Larger Than Block-Size Key - Hash Key First'),
      mac: '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54' },
    { key: bytes('aa'.repeat(131)),
      data: ascii('This is a test using a larger than block-size key and a larger than block-size data. ' +
                  'The key needs to be hashed before being used by the HMAC algorithm.'),
      mac: '9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2' }
  ];
  for (const c of cases) assert.equal(hex(t.hmacSha256Bytes(c.key, c.data)), c.mac);
});

test('SHA-256 and the hex HMAC agree with node crypto on empty, block-edge and multi-block messages', () => {
  const messages = ['', 'abc', 'a'.repeat(55), 'a'.repeat(56), 'a'.repeat(63), 'a'.repeat(64), 'a'.repeat(65),
                    'x'.repeat(1000), 'Grüße 权限 😀 end'];
  for (const m of messages) {
    assert.equal(t.sha256Hex(m), crypto.createHash('sha256').update(m, 'utf8').digest('hex'), `length ${m.length}`);
    const key = 'f'.repeat(64);
    assert.equal(t.hmacSha256Hex(key, m), crypto.createHmac('sha256', key).update(m, 'utf8').digest('hex'));
  }
  assert.equal(t.hmacSha256Hex('', ''), crypto.createHmac('sha256', '').update('').digest('hex'));
});

test('the UTF-8 size counts surrogate pairs as 4 bytes and lone halves as 3', () => {
  const samples = ['', 'plain', 'é', '权限', '😀', 'a😀b', '\ud83d', '\ude00x', '\ud83d\ud83d\ude00', 'x'.repeat(70000)];
  for (const s of samples) assert.equal(t.utf8Length(s), Buffer.byteLength(s, 'utf8'), JSON.stringify(s.slice(0, 8)));
});

test('the proof comparison needs equal length and content', () => {
  const rows = [['abc', 'abc', true], ['abc', 'abd', false], ['abc', 'ab', false], ['', '', true],
                ['abc', undefined, false], [null, 'abc', false]];
  for (const [a, b, want] of rows) assert.equal(t.constantTimeEqual(a, b), want, `${a} vs ${b}`);
});
