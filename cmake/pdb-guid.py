#!/usr/bin/env python3
"""pdb-guid.py IMAGE PDB: sets the GUID that pairs a PE image with its PDB,
then the image's checksum.

lld derives the GUID from the PDB's contents, and a PDB names the paths of
the build (object files, compiler command lines), so the same sources built
in another directory would give an image that differs in these 16 bytes. The
GUID written here is the first 16 bytes of the SHA-256 of the image with its
GUID zeroed: equal images get equal GUIDs, and a debugger still finds the
matching PDB by it. The checksum (the optional header's CheckSum, which the
linker leaves 0) is computed last, over the final image, as the system's
image loader and signing tools compute it.
"""
import hashlib
import struct
import sys


def image_guid_offset(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("pdb-guid: not a PE image")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    # The data directories follow 96 bytes of PE32 or 112 of PE32+ fields.
    magic = struct.unpack_from("<H", data, opt)[0]
    if magic not in (0x10B, 0x20B):
        raise SystemExit("pdb-guid: neither PE32 nor PE32+")
    directories = opt + (96 if magic == 0x10B else 112)
    debug_rva, debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
    table = opt + opt_size
    for i in range(debug_size // 28):
        entry = rva_to_offset(data, table, sections, debug_rva) + i * 28
        kind, size, _, raw = struct.unpack_from("<IIII", data, entry + 12)
        if kind == 2 and data[raw:raw + 4] == b"RSDS":
            return raw + 4
    raise SystemExit("pdb-guid: no CodeView record in the image")


def checksum_offset(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return pe + 24 + 64


def pe_checksum(data):
    """Sum of the image's 16-bit words with end-around carry, its CheckSum
    field counted as zero, plus the file's length."""
    at = checksum_offset(data)
    image = bytes(data[:at]) + bytes(4) + bytes(data[at + 4:])
    if len(image) % 2:
        image += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", image):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def rva_to_offset(data, table, count, rva):
    for i in range(count):
        vsize, vaddr, rsize, raw = struct.unpack_from("<IIII", data, table + i * 40 + 8)
        if vaddr <= rva < vaddr + max(vsize, rsize):
            return raw + rva - vaddr
    raise SystemExit("pdb-guid: debug directory outside every section")


def pdb_info_stream_offset(pdb):
    """File offset of the GUID in the PDB's info stream (stream 1)."""
    if not pdb.startswith(b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"):
        raise SystemExit("pdb-guid: not an MSF 7.00 PDB")
    block, _, _, dir_bytes, _, map_block = struct.unpack_from("<IIIIII", pdb, 32)
    dir_blocks = (dir_bytes + block - 1) // block
    blocks = struct.unpack_from(f"<{dir_blocks}I", pdb, map_block * block)
    directory = b"".join(pdb[b * block:(b + 1) * block] for b in blocks)[:dir_bytes]
    streams = struct.unpack_from("<I", directory, 0)[0]
    sizes = struct.unpack_from(f"<{streams}I", directory, 4)
    at = 4 + 4 * streams
    at += 4 * ((sizes[0] + block - 1) // block if sizes[0] != 0xFFFFFFFF else 0)
    first = struct.unpack_from("<I", directory, at)[0]
    return first * block + 12  # Version, Signature, Age, then the GUID


def main(image_path, pdb_path):
    image = bytearray(open(image_path, "rb").read())
    pdb = bytearray(open(pdb_path, "rb").read())
    at = image_guid_offset(image)
    pdb_at = pdb_info_stream_offset(pdb)
    if pdb[pdb_at:pdb_at + 16] != image[at:at + 16]:
        raise SystemExit(f"pdb-guid: {pdb_path} does not belong to {image_path}")
    image[at:at + 16] = bytes(16)
    struct.pack_into("<I", image, checksum_offset(image), 0)
    guid = hashlib.sha256(image).digest()[:16]
    image[at:at + 16] = guid
    pdb[pdb_at:pdb_at + 16] = guid
    struct.pack_into("<I", image, checksum_offset(image), pe_checksum(image))
    open(image_path, "wb").write(image)
    open(pdb_path, "wb").write(pdb)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
