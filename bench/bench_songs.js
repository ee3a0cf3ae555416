// The song documents of the PouchDB comparison scripts: identical to
// bench/BenchSongs.h, so that the ratios compare like with like.
'use strict';

const kArtists = 2000;
const kAlbumsPerArtist = 5;
const kGenres = ['Rock', 'Pop', 'Jazz', 'Classical', 'Electronic'];

const padded = (i) => String(i).padStart(6, '0');
const artistName = (a) => `Artist ${a}`;
const albumName = (a, b) => `Album ${a}-${b}`;

function song(i) {
  const a = i % kArtists;
  const b = Math.floor(i / kArtists) % kAlbumsPerArtist;
  return {
    _id: `song-${padded(i)}`,
    title: `Title ${i}`,
    album: albumName(a, b),
    artist: artistName(a),
    year: 1960 + (i % 60),
    genre: kGenres[i % 5],
    path: `/music/${artistName(a)}/${albumName(a, b)}/${padded(i)}.mp3`,
    index: (i % 20) + 1,
    serviceID: '3F2504E0-4F89-11D3-9A0C-0305E82C3301',
  };
}

module.exports = { kArtists, kAlbumsPerArtist, padded, artistName, albumName, song };
