// The PouchDB side of bench/orveldb_vs_pouchdb.sh: the same 100,000 songs,
// view and queries as bench/orveldb_sqlite_bench.cpp, through PouchDB 9 with its
// in-memory adapter. Prints one JSON object of milliseconds per measure.
'use strict';

const PouchDB = require('pouchdb-core')
  .plugin(require('pouchdb-adapter-memory'))
  .plugin(require('pouchdb-mapreduce'));

const kDocuments = Number(process.env.BENCH_DOCUMENTS || 100000);
const { kArtists, kAlbumsPerArtist, artistName, albumName, song } = require('../bench_songs.js');
const kExactQueries = 1000;
const kRounds = Number(process.env.POUCH_ROUNDS || 1);

const keyFor = (artist, album) => JSON.stringify([artist.toLowerCase(), album.toLowerCase()]);

function exactKeys() {
  const keys = [];
  for (let q = 0; q < kExactQueries; q++) {
    const a = (q * 7) % kArtists;
    keys.push(keyFor(artistName(a), albumName(a, q % kAlbumsPerArtist)));
  }
  return keys;
}

const designDoc = {
  _id: '_design/songs',
  views: {
    by_artist_album: {
      map: `function (doc) {
        emit(JSON.stringify([(doc.artist || 'Unknown Artist').toLowerCase(),
                             (doc.album || 'Unknown Album').toLowerCase()]), doc._id);
      }`,
      reduce: '_count',
    },
  },
};
const kView = 'songs/by_artist_album';

// The same view as a plain JavaScript function (map(doc, emit) is called as
// it stands, without the text evaluation of a design document's map): the
// fair comparison for the first index, where OrvelDB runs a C++ closure.
// PouchDB runs it as a temporary view, indexed afresh by the query.
const functionView = {
  map: function (doc, emit) {
    emit(keyFor(doc.artist || 'Unknown Artist', doc.album || 'Unknown Album'), doc._id);
  },
  reduce: '_count',
};

// PouchDB gets its fastest path: bulkDocs in chunks of 1,000. One bulkDocs
// call with all documents grows much faster than linearly with this adapter
// (measured: 5,000 documents 0.85 s, 10,000 4.2 s, 20,000 29.7 s), so a
// single 100,000-document call would not finish in reasonable time.
const kChunk = 1000;

let dbCounter = 0;
async function filledDatabase(docs) {
  const db = new PouchDB(`bench${dbCounter++}`, { adapter: 'memory' });
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < docs.length; i += kChunk) {
    const results = await db.bulkDocs(docs.slice(i, i + kChunk).map((d) => ({ ...d })));
    if (results.some((r) => r.error)) throw new Error('bulk write failed');
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { db, ms };
}

async function time(what, fn) {
  const t0 = process.hrtime.bigint();
  await fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  process.stderr.write(`pouchdb ${what}: ${ms.toFixed(1)} ms\n`);
  return ms;
}

const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;

// With --memory: only holds the 100,000 songs (written in bulk calls of
// 1,000, made slice by slice as a merge receives them) and the
// artist/album view indexed, then prints the peak RSS of this process in
// MiB; the same work as bench/orveldb_memory_bench.cpp.
async function holdSongs() {
  const db = new PouchDB('held', { adapter: 'memory' });
  for (let start = 0; start < kDocuments; start += kChunk) {
    const slice = [];
    for (let i = start; i < Math.min(kDocuments, start + kChunk); i++) slice.push(song(i));
    const results = await db.bulkDocs(slice);
    if (results.some((r) => r.error)) throw new Error('bulk write failed');
  }
  await db.put(designDoc);
  const keys = exactKeys();
  const r = await db.query(kView, { key: keys[0], reduce: false });
  if (r.rows.length !== kDocuments / (kArtists * kAlbumsPerArtist)) throw new Error('wrong result');
  const info = await db.info();
  if (info.doc_count !== kDocuments + 1) throw new Error('documents missing');
  // maxRSS is in KiB.
  console.log(JSON.stringify({ peak_rss_mib: process.resourceUsage().maxRSS / 1024 }));
}

async function main() {
  if (process.argv.includes('--memory')) return holdSongs();
  const docs = [];
  for (let i = 0; i < kDocuments; i++) docs.push(song(i));
  const keys = exactKeys();
  const perKey = kDocuments / (kArtists * kAlbumsPerArtist);
  const out = {
    bulk_write: [],
    first_index_function: [],
    first_index: [],
    reduced_full_range: [],
    exact_key_queries_1000: [],
  };

  for (let round = 0; round < kRounds; round++) {
    const { db, ms } = await filledDatabase(docs);
    process.stderr.write(`pouchdb bulk_write: ${ms.toFixed(1)} ms\n`);
    out.bulk_write.push(ms);
    out.first_index_function.push(await time('first_index_function', async () => {
      const r = await db.query(functionView, { key: keys[0], reduce: false });
      if (r.rows.length !== perKey) throw new Error('wrong first-index result');
    }));
    await db.put(designDoc);
    out.first_index.push(await time('first_index', async () => {
      const r = await db.query(kView, { key: keys[0], reduce: false });
      if (r.rows.length !== perKey) throw new Error('wrong first-index result');
    }));
    out.reduced_full_range.push(await time('reduced_full_range', async () => {
      const r = await db.query(kView, { reduce: true, group: true });
      if (r.rows.length !== kArtists * kAlbumsPerArtist) throw new Error('wrong reduced result');
    }));
    out.exact_key_queries_1000.push(await time('exact_key_queries_1000', async () => {
      let found = 0;
      for (const key of keys) found += (await db.query(kView, { key, reduce: false })).rows.length;
      if (found !== kExactQueries * perKey) throw new Error('wrong exact-key result');
    }));
    await db.destroy();
  }
  const summary = {};
  for (const [k, v] of Object.entries(out)) summary[k] = mean(v);
  console.log(JSON.stringify(summary));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
