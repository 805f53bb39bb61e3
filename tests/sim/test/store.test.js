'use strict';
// The store's bounded change history, which watches resume from and consistent list pages are
// rebuilt from: it keeps exactly the newest changes up to its limit, however often the oldest
// are dropped, and compaction forgets what it covers.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { Store } = require('../lib/store');

// A store with `count` changes of three config maps; resourceVersions run from 2 to count + 1.
function changed(count, historyLimit) {
  const store = new Store({ historyLimit });
  for (let i = 0; i < count; i++) {
    store.put('/configmaps', { metadata: { namespace: 'a', name: `c-${i % 3}` }, data: { n: String(i) } });
  }
  return store;
}

const rvs = (events) => (events === null ? null : events.map((e) => e.rv));

describe('change history', () => {
  test('keeps the newest changes up to its limit while the oldest are dropped', () => {
    const cases = [
      // [changes, limit, resume from, expected resourceVersions (null: expired)]
      [3, 4, 1, [2, 3, 4]],
      [25, 4, 22, [23, 24, 25, 26]],
      [25, 4, 24, [25, 26]],
      [25, 4, 21, null],
      [1000, 7, 994, [995, 996, 997, 998, 999, 1000, 1001]],
      [1000, 7, 993, null],
    ];
    for (const [count, limit, from, expected] of cases) {
      const store = changed(count, limit);
      assert.deepEqual(rvs(store.eventsSince('/configmaps', from)), expected, `${count} changes, limit ${limit}, from ${from}`);
    }
  });

  test('a dropped change is no longer held', () => {
    const store = changed(1000, 7);
    assert.equal(store.compactedRv, 994);
    assert.deepEqual(store.eventsSince('/configmaps', 994).map((e) => e.entry.obj.data.n), ['993', '994', '995', '996', '997', '998', '999']);
  });

  test('compaction forgets what it covers and keeps the rest', () => {
    const store = changed(30, 10);
    store.compact(27);
    assert.equal(store.eventsSince('/configmaps', 26), null);
    assert.deepEqual(rvs(store.eventsSince('/configmaps', 27)), [28, 29, 30, 31]);
    store.put('/configmaps', { metadata: { namespace: 'a', name: 'c-0' } });
    assert.deepEqual(rvs(store.eventsSince('/configmaps', 29)), [30, 31, 32]);
  });
});
