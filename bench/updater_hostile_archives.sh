#!/usr/bin/env bash
# Memory and time that hostile update archives cost before they are refused.
# An installed wavenest (no window, automatic updates) is offered each in
# turn:
#   xz-dictionary  a .tar.xz of 1 GiB of zeros whose block declares a
#                  1.5 GiB LZMA2 dictionary (about 160 KB)
#   xz-pax-2000    a .tar.xz of 2,000 entries with a 1 MB pax header each
#                  (short records), before the manifest, declaring the same
#                  dictionary
#   gz-pax-10000   a .tar.gz of 10,000 such entries
#   gz-sparse-2000000
#                  a .tar.gz whose first entry, named as the manifest, is an
#                  old GNU sparse file ('S', "extended") whose map goes on in
#                  2,000,000 extension blocks of 512 bytes (1 GB unpacked,
#                  21 pieces of the map each)
# For each it prints the time from the log line "downloaded" to the
# updater's refusal, the program's peak resident memory (VmHWM) at the
# download and at the refusal, and the refusal. Nothing is signed: no key
# is involved. Run it against two builds (e.g. main's and a branch's) to
# compare.
#   bench/updater_hostile_archives.sh <build folder> <wavenest> [ARCHIVE...]
# The build folder gives `cmake --install`; <wavenest> must be able to
# install updates (a release build with a key, or the tests' wavenest_testkey).
set -u
source "$(dirname "$0")/updater_bench.sh"
bench_setup "$1" "$2"
shift 2
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(xz-dictionary xz-pax-2000 gz-pax-10000 gz-sparse-2000000)

echo "making the archives..."
python3 - "$T/www" <<'PY' || fail "making the archives"
import lzma, os, sys, zlib

www = sys.argv[1]

def header(name, size, kind, magic=b"ustar\x0000", fields=()):
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108], h[108:116], h[116:124] = b"0000644\0", b"0000000\0", b"0000000\0"
    h[124:136], h[136:148] = b"%011o\0" % size, b"00000000000\0"
    h[156:157], h[257:265] = kind, magic
    for at, value in fields:
        h[at:at + len(value)] = value
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)

def padded(data):
    return data + b"\0" * (-len(data) % 512)

def pax_entry(header_bytes):
    # A file with no data behind a pax header of about `header_bytes`: short
    # "comment" records (which readers parse one by one and ignore).
    record = b"22 comment=abcdefghij\n"
    record = record * (header_bytes // len(record))
    return (header("PaxHeaders/pad", len(record), b"x") + padded(record)
            + header("Wavenest/pad", 0, b"0"))

manifest = header("Wavenest/share/wavenest/MANIFEST", 27, b"0") + padded(b"wavenest-bundle-manifest 1\n")
end = b"\0" * 10240

def xz(name, pieces, dictionary_code=None):
    # LZMA2 with a 1 MiB dictionary; the block header may then claim a
    # larger one (the data still decodes with it).
    c = lzma.LZMACompressor(format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                            filters=[{"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": 1 << 20}])
    out = bytearray()
    for piece in pieces:
        out += c.compress(piece)
    out += c.flush()
    if dictionary_code is not None:
        size = (out[12] + 1) * 4
        assert out[13] == 0 and out[14] == 0x21 and out[15] == 1, "one LZMA2 filter, no sizes"
        out[16] = dictionary_code
        out[12 + size - 4:12 + size] = zlib.crc32(bytes(out[12:12 + size - 4])).to_bytes(4, "little")
    with open(os.path.join(www, name), "wb") as f:
        f.write(out)

def zeros(total):
    block = b"\0" * (1 << 20)
    for _ in range(total >> 20):
        yield block

def gz_repeated(name, chunk, count, tail, head=b""):
    # One deflate stream: `head`, then `chunk` compressed once after a full
    # flush (so its bytes do not depend on what came before) and written
    # `count` times, then `tail`; the trailer's CRC-32 covers all of it.
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = raw.compress(head) + raw.flush(zlib.Z_FULL_FLUSH) if head else b""
    once = raw.compress(chunk) + raw.flush(zlib.Z_FULL_FLUSH)
    last = raw.compress(tail) + raw.flush()
    crc = zlib.crc32(head)
    for _ in range(count):
        crc = zlib.crc32(chunk, crc)
    crc = zlib.crc32(tail, crc)
    size = len(head) + len(chunk) * count + len(tail)
    with open(os.path.join(www, name), "wb") as f:
        f.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
        f.write(first)
        for _ in range(count):
            f.write(once)
        f.write(last)
        f.write(crc.to_bytes(4, "little") + (size & 0xffffffff).to_bytes(4, "little"))

def sparse_chain(name):
    # An old GNU sparse header ("ustar  " magic, type 'S') of a 512-byte
    # file, its map of 4 pieces (at 0, 512 bytes each) marked "extended";
    # an extension block of 21 such pieces, marked "extended" too; and the
    # tail: the last extension block, the data and the end of the archive.
    piece = b"00000000000\0" + b"00000001000\0"
    head = header(name, 512, b"S", b"ustar  \0",
                  [(386, piece * 4), (482, b"\1"), (483, b"00000001000\0")])
    block = piece * 21
    return head, block + b"\1" + b"\0" * 7, padded(block) + b"x" * 512 + end

xz("xz-dictionary", [header("Wavenest/zeros", 1 << 30, b"0"), *zeros(1 << 30), end], 37)
entry = pax_entry(1000000)
xz("xz-pax-2000", [entry] * 2000 + [manifest, end], 37)
gz_repeated("gz-pax-10000", entry, 10000, manifest + end)
head, block, tail = sparse_chain("Wavenest/share/wavenest/MANIFEST")
gz_repeated("gz-sparse-2000000", block * 1000, 2000, tail, head)
PY

bench_serve
printf '%-17s %9s %10s %11s %11s  %s\n' archive size refusal peak-start peak-refusal reason
for name in "${names[@]}"; do
  bench_offer "$name"
  bench_start "$name"
  start_kib=$(bench_peak_kib)
  bench_wait_refusal
  peak_kib=$(bench_peak_kib)
  printf '%-17s %8dK %9.2fs %10dM %10dM  %s\n' "$name" $(($(stat -c %s "$T/www/$name") / 1024)) \
    "$(echo "$t1 - $t0" | bc)" $((start_kib / 1024)) $((peak_kib / 1024)) \
    "$(grep -m1 -oE 'ERROR .*' "$log" | cut -c1-160)"
  bench_stop
done
