// The PouchDB side of bench/replication_vs_pouchdb.sh: the same 100,000
// songs as bench/replication_bench.cpp, replicated once from a filled
// in-memory PouchDB 9 database into an empty one. Prints one JSON object of
// milliseconds.
'use strict';

const PouchDB = require('pouchdb-core')
  .plugin(require('pouchdb-adapter-memory'))
  .plugin(require('pouchdb-replication'));

const kDocuments = Number(process.env.POUCH_DOCUMENTS || 100000);
const { kArtists, kAlbumsPerArtist, artistName, albumName, song } = require('../bench_songs.js');
const kRounds = Number(process.env.POUCH_ROUNDS || 3);
const kBatchSize = Number(process.env.POUCH_BATCH_SIZE || 1000);

async function main() {
  // Filled in slices: one bulk write of all 100,000 takes minutes in the
  // memory adapter, and only the replication is measured.
  const source = new PouchDB('source', { adapter: 'memory' });
  for (let start = 0; start < kDocuments; start += 1000) {
    const slice = Array.from({ length: Math.min(1000, kDocuments - start) }, (_, i) => song(start + i));
    const results = await source.bulkDocs(slice);
    if (results.some((r) => r.error)) throw new Error('bulk write failed');
  }

  const times = [];
  for (let round = 0; round < kRounds; round++) {
    const target = new PouchDB(`target${round}`, { adapter: 'memory' });
    const t0 = process.hrtime.bigint();
    // PouchDB reads and writes the changes in batches.
    const result = await source.replicate.to(target, { batch_size: kBatchSize });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (!result.ok || result.docs_written !== kDocuments) throw new Error('replication incomplete');
    const info = await target.info();
    if (info.doc_count !== kDocuments) throw new Error('target lacks documents');
    await target.destroy();
  }
  console.log(JSON.stringify({ push_replication: times.reduce((x, y) => x + y, 0) / times.length }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
