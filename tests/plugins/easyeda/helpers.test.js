// The extension's shared host helpers: field reads, units, value templates,
// filter lists, layers, document opening and the device choice.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeEda, loadExtension, prim, plain } = require('./harness');

const bare = loadExtension().t;

test('callGetter: getter, then the two properties, then the default', () => {
  const throwing = { getState_X: () => { throw new Error('gone'); }, x: 4 };
  const rows = [
    [null, 'getState_X', 'x', '', 9, 9],
    [{ getState_X: () => 5, x: 1 }, 'getState_X', 'x', '', 9, 5],
    [{ getState_X: () => null, x: 1 }, 'getState_X', 'x', '', 9, 1],
    [{ getState_X: () => undefined, y: 2 }, 'getState_X', 'x', 'y', 9, 2],
    [throwing, 'getState_X', 'x', '', 9, 4],
    [{ x: null }, 'getState_X', 'x', '', 9, 9],
    [{ x: 0 }, 'getState_X', 'x', '', 9, 0]
  ];
  for (const [obj, g, p1, p2, def, want] of rows) assert.equal(bare.callGetter(obj, g, p1, p2, def), want);
});

test('units: toCanvasUnits and coordToMil', () => {
  const canvas = [[1, 'MM', 39.37], [1, 'mm', 39.37], ['', 'mm', 0], [undefined, 'mm', 0], ['2.5', 'mil', 2.5], [100, undefined, 100]];
  for (const [v, u, want] of canvas) assert.equal(bare.toCanvasUnits(v, u), want, `${v} ${u}`);
  const both = { x: 100, x_mm: 1 };
  const coords = [
    [both, 'mil', undefined, 100],
    [both, 'mm', undefined, 39.3701],
    [{ x: 2 }, 'mm', undefined, 78.74],
    [{ x_mm: 10 }, 'mil', undefined, 393.7008],
    [{}, 'mm', 1, 39.37],
    [{}, 'mil', 5, 5],
    [{}, 'mil', undefined, 0]
  ];
  for (const [obj, units, def, want] of coords) assert.equal(bare.coordToMil(obj, 'x', 'x_mm', units, def), want, JSON.stringify([obj, units]));
});

test('value templates resolve through the other properties, the component, or stay', () => {
  const comp = prim({ Value: '4k7', ManufacturerId: 'RC0603' });
  const noValue = prim({ ManufacturerId: 'MPN-1' });
  const rows = [
    ['={Value}', { value: '10k' }, null, '10k'],
    ['={Value}', { Value: '22k', value: '10k' }, null, '22k'],
    ['={Value}', { Value: '={Value}', Comment: '1u' }, null, '1u'],
    ['={Missing}', { Other: 'x' }, null, '={Missing}'],
    ['={Missing}', { Other: 'x' }, comp, '4k7'],
    ['={Missing}', null, noValue, 'MPN-1'],
    ['={}', { Value: 'v' }, null, '={}'],
    ['  100n ', null, null, '100n'],
    [undefined, null, null, '']
  ];
  for (const [raw, props, c, want] of rows) assert.equal(bare.resolveEasyEdaValueTemplate(raw, props, c), want, `${raw}`);
  const viaGetter = prim({ OtherProperty: { Value: '33R' } });
  assert.equal(bare.resolveEasyEdaValueTemplate('={Value}', null, viaGetter), '33R');
});

test('normalizeStringArray', () => {
  const rows = [['R1, R2,,', ['R1', 'R2']], [5, ['5']], [0, []], [null, []], [['a', '', 3], ['a', '3']], ['', []]];
  for (const [v, want] of rows) assert.deepEqual(plain(bare.normalizeStringArray(v)), want, JSON.stringify(v));
});

test('layers: names, numbers, copper and outline tests', () => {
  const names = [['F.Cu', 'TopLayer'], ['2', 'BottomLayer'], [' In3.Cu ', 'InnerLayer3'], ['F.SilkS', 'TopSilkLayer'],
                 ['Edge.Cuts', 'BoardOutLine'], [11, 'BoardOutLine'], [undefined, 'TopLayer'], ['In9.Cu', 'In9.Cu']];
  for (const [v, want] of names) assert.equal(bare.normalizePcbLayer(v), want, `${v}`);
  const ids = [['in7.cu', 21], [3, 3], ['F.SilkS', 1], ['InnerLayer32', 46], ['In33.Cu', 1], ['B.Cu', 2], ['12abc', 12],
               [47, 1], [undefined, 1], ['Bottom', 2]];
  for (const [v, want] of ids) assert.equal(bare.resolveEasyEdaCopperLayerId(v), want, `${v}`);
  const copper = [[1, true], [3, false], [15, true], [46, true], [47, false], ['TopLayer', true], ['InnerLayer5', true],
                  ['In2.Cu', true], ['.Cu', false], ['16', true], ['12', false], ['TopSilkLayer', false], ['', false]];
  for (const [v, want] of copper) assert.equal(bare.isCopperLayer(v), want, `${v}`);
  const outline = [[11, true], ['11', true], ['BoardOutLine', true], ['Edge.Cuts', true], [12, false], ['1', false]];
  for (const [v, want] of outline) assert.equal(bare.isBoardOutlineLayer(v), want, `${v}`);
});

test('sanitizeProjectInfo drops title blocks only', () => {
  const proj = { name: 'P', data: [{ pcb: { uuid: 'b' }, schematic: { page: [{ uuid: 's1', titleBlockData: { big: 1 } }] } }] };
  assert.deepEqual(plain(bare.sanitizeProjectInfo(proj)), { name: 'P', data: [{ pcb: { uuid: 'b' }, schematic: { page: [{ uuid: 's1' }] } }] });
  assert.equal(proj.data[0].schematic.page[0].titleBlockData.big, 1, 'the input is untouched');
  assert.deepEqual(plain(bare.sanitizeProjectInfo('x')), {});
});

const project = {
  data: [{
    pcb: { uuid: 'pcb-1' },
    schematic: { page: [{ uuid: 'page-1', name: 'Power', title: 'Power supply' }, { uuid: 'page-2', name: 'MCU', title: 'Controller' }] }
  }]
};

function hostWithDocuments(start) {
  let current = start;
  const docs = {
    'page-1': { documentType: 1, uuid: 'page-1', title: 'Power supply', tabId: 't1' },
    'page-2': { documentType: 1, uuid: 'page-2', title: 'Controller', tabId: 't2' },
    'pcb-1': { documentType: 3, uuid: 'pcb-1', title: 'Board', tabId: 't3' }
  };
  const eda = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: () => Promise.resolve(current) },
    dmt_Project: { getCurrentProjectInfo: () => Promise.resolve(project) },
    dmt_EditorControl: { openDocument: (uuid) => { current = docs[uuid] || current; return Promise.resolve(true); } }
  });
  return eda;
}

test('ensureDocumentOpen finds pages by name or title and passes unknown identifiers on', async () => {
  const rows = [
    ['schematic', 'MCU', 'page-2'],
    ['schematic', 'Controller', 'page-2'],
    ['schematic', 'page-1', null],
    ['schematic', 'nowhere', 'nowhere'],
    ['schematic', '', null],
    ['pcb', '', 'pcb-1'],
    ['other', 'x', null]
  ];
  for (const [type, given, opened] of rows) {
    const eda = hostWithDocuments({ documentType: 1, uuid: 'page-1', title: 'Power supply', tabId: 't1' });
    const { t } = loadExtension({ eda });
    const r = await t.ensureDocumentOpen(type, given, null);
    const calls = eda.__calls.filter((c) => c[0] === 'dmt_EditorControl.openDocument').map((c) => c[1]);
    assert.deepEqual(calls, opened ? [opened] : [], `${type} ${given}`);
    assert.equal(r.projectInfo, project);
  }
  // From the board, a schematic request without a page opens the first page.
  const eda = hostWithDocuments({ documentType: 3, uuid: 'pcb-1' });
  const { t } = loadExtension({ eda });
  const r = await t.ensureDocumentOpen('schematic', '', null);
  assert.equal(r.documentInfo.uuid, 'page-1');
  // Outside the host nothing is read.
  const outside = await bare.ensureDocumentOpen('pcb', 'x', { data: [] });
  assert.deepEqual(plain(outside), { documentInfo: {}, projectInfo: { data: [] } });
});

test('requirePcbDocument refuses the start page, a PCB that does not open, and another active PCB', async () => {
  const start = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: -1, tabId: 'tab_page1' } },
    dmt_Project: { getCurrentProjectInfo: {} }
  });
  assert.deepEqual(plain(await loadExtension({ eda: start }).t.requirePcbDocument({})), {
    ok: false,
    error: 'No PCB document is open (active document: Start Page, documentType: -1). Open the project and its PCB in EasyEDA Pro.',
    active_document: 'Start Page'
  });
  const sheet = hostWithDocuments({ documentType: 1, uuid: 'page-1', title: 'Power supply', tabId: 't1' });
  const fromSheet = await loadExtension({ eda: sheet }).t.requirePcbDocument({ pcb_uuid: ' zzz ' });
  assert.equal(fromSheet.error, 'PCB document zzz could not be opened (active document: Power supply, documentType: 1). Open the project and its PCB in EasyEDA Pro.');
  const unknownType = fakeEda({ dmt_SelectControl: { getCurrentDocumentInfo: { title: 'T' } }, dmt_Project: { getCurrentProjectInfo: {} } });
  assert.match((await loadExtension({ eda: unknownType }).t.requirePcbDocument({})).error, /documentType: unknown\)/);
  const board = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-9', title: 'Other' } },
    dmt_Project: { getCurrentProjectInfo: project }
  });
  assert.deepEqual(plain(await loadExtension({ eda: board }).t.requirePcbDocument({ pcb_uuid: 'pcb-9' })), null);
  const other = fakeEda({
    dmt_SelectControl: { getCurrentDocumentInfo: { documentType: 3, uuid: 'pcb-9', title: 'Other' } },
    dmt_Project: { getCurrentProjectInfo: project },
    dmt_EditorControl: { openDocument: () => { throw new Error('not in project'); } }
  });
  assert.deepEqual(plain(await loadExtension({ eda: other }).t.requirePcbDocument({ pcb_uuid: 'pcb-1' })), {
    ok: false,
    error: 'Requested PCB pcb-1 is not active (active PCB: pcb-9). It may belong to a project that is not open.',
    active_document: 'Other'
  });
});

test('extractComponentPins reads getters or properties and keeps what was read', async () => {
  const eda = fakeEda({
    sch_PrimitiveComponent: {
      getAllPinsByPrimitiveId: (id) => id === 'bad' ? Promise.reject(new Error('no pins')) : [
        prim({ PrimitiveId: 'p1', PinNumber: 1, PinName: 'A', X: 10, Y: -20, Rotation: 90, Net: 'GND', NoConnected: true }),
        { primitiveId: 'p2', number: '2', name: 'K', x: '5', net: null, no_connected: false }
      ]
    },
    sys_Log: { add: null }
  });
  const { t } = loadExtension({ eda });
  assert.deepEqual(plain(await t.extractComponentPins('c1')), [
    { id: 'p1', number: '1', name: 'A', x: 10, y: -20, rotation: 90, net: 'GND', no_connected: true },
    { id: 'p2', number: '2', name: 'K', x: 5, y: 0, rotation: 0, net: '', no_connected: false }
  ]);
  assert.deepEqual(plain(await t.extractComponentPins('')), []);
  assert.deepEqual(plain(await t.extractComponentPins('bad')), []);
  assert.ok(eda.__calls.some((c) => c[0] === 'sys_Log.add' && c[1] === '[tesvo-eda-bridge] getAllPinsByPrimitiveId(bad) error: no pins'));
});

test('resolveDeviceArg: object, uuid with library, long uuid, search by lcsc/query/value/lib_id, fallbacks', async () => {
  const searched = [];
  const eda = fakeEda({
    lib_Device: {
      search: (key, lib) => {
        searched.push([key, lib]);
        if (key === 'fail') throw new Error('offline');
        if (key === 'none') return [{ title: 'no uuid' }];
        return [{ title: 'no uuid' }, { uuid: `dev-${key}`, library_uuid: 'lib-hit' }];
      }
    }
  });
  const { t } = loadExtension({ eda });
  const obj = { uuid: 'o' };
  assert.equal(await t.resolveDeviceArg({ device_uuid: obj }), obj);
  const rows = [
    [{ device_uuid: 'd', library_uuid: 'L' }, { uuid: 'd', libraryUuid: 'L' }, null],
    [{ uuid: 'abcdefabcdefabcdefabcdef' }, 'abcdefabcdefabcdefabcdef', null],
    [{ lcsc: 'C25804', query: 'q', value: 'v' }, { uuid: 'dev-C25804', libraryUuid: 'lib-hit' }, 'C25804'],
    [{ query: 'q', value: 'v' }, { uuid: 'dev-q', libraryUuid: 'lib-hit' }, 'q'],
    [{ value: '10k' }, { uuid: 'dev-10k', libraryUuid: 'lib-hit' }, '10k'],
    [{ lib_id: 'Device:C' }, { uuid: 'dev-Device:C', libraryUuid: 'lib-hit' }, 'Device:C'],
    [{ value: 'none' }, 'Device:R', 'none'],
    [{ value: 'fail', lib_id: 'X:Y' }, 'X:Y', 'fail'],
    [{}, 'Device:R', null]
  ];
  for (const [req, want, key] of rows) {
    searched.length = 0;
    assert.deepEqual(plain(await t.resolveDeviceArg(req)), want, JSON.stringify(req));
    assert.deepEqual(searched.map((s) => s[0]), key === null ? [] : [key]);
  }
  // A hit without a library anywhere gives the bare uuid.
  const noLib = fakeEda({ lib_Device: { search: [{ uuid: 'u1' }] } });
  assert.equal(await loadExtension({ eda: noLib }).t.resolveDeviceArg({ value: 'x' }), 'u1');
  // Outside the host a request with only a value gets the default device.
  assert.equal(await bare.resolveDeviceArg({ value: '10k' }), 'Device:R');
});
