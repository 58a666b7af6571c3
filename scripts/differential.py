#!/usr/bin/python3
"""Checks bilevelize against independent decoders on mutants of valid files.

Usage: scripts/differential.py --tool PATH --work DIR [--seconds N] [--seed S] [--jobs N]
                               [--case N]...

Makes small valid files with PIL, ImageMagick, GraphicsMagick, netpbm and tiffcp: the kinds that
the tool shows its decoder through a normalised view (BMP V4/V5 with and without a colour
profile, run-length BMP whose last row ends with an end-of-line, Sun rasters with a 256-entry
map, tiled TIFF and BigTIFF without SamplesPerPixel) and the run-length formats (SGI, PSD
PackBits, PCX, TARGA, TIFF deflate, LZW and PackBits tiles and strips, deflate with FillOrder 2,
ILBM raw, ByteRun1 and with a mask plane). Then, until the time is up, it mutates them (bytes of
the coded data, run counts, header and table fields, cuts, plain flips, a TIFF's first directory
rewritten with a repeated tag, arrays shorter or longer than the pieces, strip arrays beside tile
arrays, or odd Compression and FillOrder codes, and the forms of other kinds' structure that
their readers may take otherwise: repeated chunks, odd compression and masking codes, short
bodies, map lengths), runs the tool on each mutant in a scratch folder and, when the tool exits
0, compares its filtered.tif with what two independent decoders make of the same bytes (for
ILBM, which PIL does not read, netpbm's ilbmtoppm and a strict reader of this script's own).

A run that exits 0 fails the check when the two decoders agree (identical arrays of the same
size) and the tool's bits differ from theirs thresholded at the tool's own threshold (value <= T
is black; palette indices for palettised pictures, as the tool classifies by index). A mutant
that either decoder refuses, or on which they disagree, is not judged; the tool refusing a
mutant is always fine. Mutant number i depends on the seed and i alone, so --seed repeats a run.
Each failing input is printed as base64 between BEGIN and END INPUT lines and kept in DIR.
"""
import argparse
import base64
import multiprocessing
import os
import queue
import random
import shutil
import struct
import subprocess
import sys
import time
import traceback
import warnings
import zlib

from PIL import Image, ImageChops, ImageCms, TiffImagePlugin

# Decoders are asked for stored values only: no colour management, the first frame, palettes
# kept apart from the indices (PIL), and PIL's refusal of a truncated stream left on.
Image.LOAD_TRUNCATED_IMAGES = False
DECODER_SECONDS = 20
TOOL_SECONDS = 60
# Larger results of these small files are not judged (they would cost more than they tell).
MAX_JUDGED_PIXELS = 1 << 24


# ---------------------------------------------------------------------------------------------
# Seeds: valid files of each kind, with the places worth mutating.

class Seed:
    """A valid file and where its structure lies: coded data ranges, run-count bytes, fields."""

    def __init__(self, name, data, ext, magick):
        self.name = name        # kind and writer, e.g. "tiff-tiled-nospp-zip (tiffcp)"
        self.data = data        # the file's bytes
        self.ext = ext          # the file name's extension (TARGA is known by it alone)
        self.magick = magick    # ImageMagick's name of the format
        self.coded = []         # (start, end) ranges of coded image data
        self.counts = []        # offsets of run-count or escape bytes in the coded data
        self.fields = []        # (offset, size, big_endian) of header and table integers
        self.directory = None   # a TIFF's first directory: (big_endian, big, entries_at, count)


def picture(rng, width, height):
    """A greyscale picture with runs (for the run-length coders) and more than 16 levels, so that
    palette writers keep 8 bits a pixel. Pictures too small for that are made wider."""
    width = max(width, -(-20 // height))
    levels = rng.sample(range(256), rng.randint(20, 60))
    pixels = []
    while len(pixels) < width * height:
        run = rng.choice([1, 1, 1, 2, 3, 5, 8, 20])
        pixels += [rng.choice(levels)] * run
    pixels = pixels[:width * height]
    for at, level in zip(rng.sample(range(width * height), 20), levels):
        pixels[at] = level
    image = Image.new("L", (width, height))
    image.putdata(pixels)
    return image


def run_quiet(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                          **kwargs).stdout


def packbits_counts(data, start, end, out):
    """Appends the header bytes of the PackBits (ByteRun1) stream data[start:end] to out."""
    p = start
    while p < end:
        out.append(p)
        n = data[p]
        p += 1 + (n + 1 if n < 128 else (0 if n == 128 else 1))


TIFF_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8,
                   16: 8, 17: 8, 18: 8}


def analyse_tiff(seed):
    d = seed.data
    big_endian = d[:2] == b"MM"
    e = ">" if big_endian else "<"
    big = struct.unpack(e + "H", d[2:4])[0] == 43
    if big:
        ifd = struct.unpack(e + "Q", d[8:16])[0]
        seed.fields.append((8, 8, big_endian))
        count_size, entry_size, value_size = 8, 20, 8
        n = struct.unpack(e + "Q", d[ifd:ifd + 8])[0]
        first = ifd + 8
    else:
        ifd = struct.unpack(e + "I", d[4:8])[0]
        seed.fields.append((4, 4, big_endian))
        count_size, entry_size, value_size = 4, 12, 4
        n = struct.unpack(e + "H", d[ifd:ifd + 2])[0]
        first = ifd + 2
    type_sizes = TIFF_TYPE_SIZES
    seed.directory = (big_endian, big, first, n)
    arrays = {}
    compression = 1
    for k in range(n):
        at = first + k * entry_size
        tag, kind = struct.unpack(e + "HH", d[at:at + 4])
        count = int.from_bytes(d[at + 4:at + 4 + count_size], "big" if big_endian else "little")
        size = type_sizes.get(kind, 1)
        seed.fields.append((at, 2, big_endian))  # the tag
        seed.fields.append((at + 4, count_size, big_endian))
        value_at = at + 4 + count_size
        if count * size <= value_size:
            place = value_at
            if size in (2, 4, 8):
                for j in range(count):
                    seed.fields.append((value_at + j * size, size, big_endian))
        else:
            place = int.from_bytes(d[value_at:value_at + value_size],
                                   "big" if big_endian else "little")
            seed.fields.append((value_at, value_size, big_endian))
            if size in (2, 4, 8) and tag in (273, 279, 324, 325):
                for j in range(count):
                    seed.fields.append((place + j * size, size, big_endian))
        if tag in (273, 279, 324, 325, 259) and size in (2, 4, 8):
            arrays[tag] = [int.from_bytes(d[place + j * size:place + (j + 1) * size],
                                          "big" if big_endian else "little")
                           for j in range(count)]
    compression = arrays.get(259, [1])[0]
    offsets = arrays.get(324, arrays.get(273, []))
    lengths = arrays.get(325, arrays.get(279, []))
    for start, length in zip(offsets, lengths):
        seed.coded.append((start, start + length))
        if compression == 32773:
            packbits_counts(d, start, start + length, seed.counts)


def analyse_bmp(seed):
    d = seed.data
    for at, size in ((2, 4), (10, 4), (14, 4), (18, 4), (22, 4), (26, 2), (28, 2), (30, 4),
                     (34, 4), (46, 4), (50, 4)):
        seed.fields.append((at, size, False))
    header = struct.unpack("<I", d[14:18])[0]
    if header >= 124:
        seed.fields += [(14 + 112, 4, False), (14 + 116, 4, False)]
    start = struct.unpack("<I", d[10:14])[0]
    end = len(d)
    if header >= 124 and struct.unpack("<I", d[14 + 116:14 + 120])[0]:
        profile = 14 + struct.unpack("<I", d[14 + 112:14 + 116])[0]
        if profile > start:
            end = profile
    seed.coded.append((start, end))
    if struct.unpack("<I", d[30:34])[0] == 1:  # RLE8: (count, value) pairs and escapes
        p = start
        while p + 1 < end:
            seed.counts.append(p)
            if d[p]:
                p += 2
            else:
                seed.counts.append(p + 1)
                code = d[p + 1]
                p += 2 + (2 if code == 2 else 0) + ((code + 1) & ~1 if code >= 3 else 0)


def analyse_ras(seed):
    d = seed.data
    seed.fields += [(at, 4, True) for at in range(4, 32, 4)]
    start = 32 + struct.unpack(">I", d[28:32])[0]
    seed.coded.append((start, len(d)))
    if struct.unpack(">I", d[20:24])[0] == 2:  # 0x80 escapes: 0x80 n v, or 0x80 0 for 0x80
        p = start
        while p < len(d):
            if d[p] == 0x80 and p + 1 < len(d):
                seed.counts.append(p + 1)
                p += 2 if d[p + 1] == 0 else 3
            else:
                p += 1


def analyse_sgi(seed):
    d = seed.data
    seed.fields += [(2, 1, True), (3, 1, True), (4, 2, True), (6, 2, True), (8, 2, True),
                    (10, 2, True), (104, 4, True)]
    rows = struct.unpack(">H", d[8:10])[0] * max(1, struct.unpack(">H", d[10:12])[0])
    if d[2] != 1:
        seed.coded.append((512, len(d)))
        return
    seed.fields += [(512 + 4 * k, 4, True) for k in range(2 * rows)]
    seed.coded.append((512 + 8 * rows, len(d)))
    for k in range(rows):
        start, length = struct.unpack(">II", d[512 + 4 * k:516 + 4 * k] +
                                      d[512 + 4 * (rows + k):516 + 4 * (rows + k)])
        p = start
        while p < min(start + length, len(d)):
            seed.counts.append(p)
            count = d[p] & 0x7F
            if not count:
                break
            p += 1 + (count if d[p] & 0x80 else 1)


def analyse_psd(seed):
    d = seed.data
    seed.fields += [(4, 2, True), (12, 2, True), (14, 4, True), (18, 4, True), (22, 2, True),
                    (24, 2, True)]
    p = 26
    for _ in range(3):  # colour mode data, image resources, layers and masks
        seed.fields.append((p, 4, True))
        p += 4 + struct.unpack(">I", d[p:p + 4])[0]
    seed.fields.append((p, 2, True))
    rows = struct.unpack(">H", d[12:14])[0] * struct.unpack(">I", d[14:18])[0]
    if struct.unpack(">H", d[p:p + 2])[0] != 1:
        seed.coded.append((p + 2, len(d)))
        return
    table = p + 2
    seed.fields += [(table + 2 * k, 2, True) for k in range(rows)]
    start = table + 2 * rows
    seed.coded.append((start, len(d)))
    for k in range(rows):
        length = struct.unpack(">H", d[table + 2 * k:table + 2 * k + 2])[0]
        packbits_counts(d, start, min(start + length, len(d)), seed.counts)
        start += length


def analyse_pcx(seed):
    d = seed.data
    seed.fields += [(1, 1, False), (2, 1, False), (3, 1, False), (4, 2, False), (6, 2, False),
                    (8, 2, False), (10, 2, False), (65, 1, False), (66, 2, False),
                    (68, 2, False)]
    end = len(d) - 769 if len(d) >= 769 + 128 and d[-769] == 0x0C else len(d)
    seed.coded.append((128, end))
    p = 128
    while p < end:  # a byte of 0xC0 or more counts the next byte; any other is a pixel
        if d[p] >= 0xC0:
            seed.counts.append(p)
            p += 2
        else:
            p += 1


def analyse_tga(seed):
    d = seed.data
    seed.fields += [(0, 1, False), (1, 1, False), (2, 1, False), (3, 2, False), (5, 2, False),
                    (7, 1, False), (12, 2, False), (14, 2, False), (16, 1, False),
                    (17, 1, False)]
    start = 18 + d[0] + struct.unpack("<H", d[5:7])[0] * ((d[7] + 7) // 8)
    end = len(d) - 26 if d.endswith(b"TRUEVISION-XFILE.\0") else len(d)
    seed.coded.append((start, end))
    if d[2] in (9, 10, 11):
        step = (d[16] + 7) // 8
        p = start
        while p < end:
            seed.counts.append(p)
            p += 1 + step * (1 if d[p] & 0x80 else (d[p] & 0x7F) + 1)


def directory_first(data):
    """The TIFF data rewritten with its first directory and the directory's values right after
    the header, then the strips or tiles in order (as PIL lays out its files; tiffcp writes the
    directory last, where every cut removes it)."""
    e = ">" if data[:2] == b"MM" else "<"
    big = struct.unpack(e + "H", data[2:4])[0] == 43
    word = "Q" if big else "I"
    value_size, entry_size = (8, 20) if big else (4, 12)
    type_sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8,
                  16: 8, 17: 8, 18: 8}
    header = 16 if big else 8
    ifd = struct.unpack(e + word, data[header - value_size:header])[0]
    n = struct.unpack(e + ("Q" if big else "H"), data[ifd:ifd + (8 if big else 2)])[0]
    first = ifd + (8 if big else 2)
    entries = []
    for k in range(n):
        at = first + k * entry_size
        tag, kind = struct.unpack(e + "HH", data[at:at + 4])
        count = struct.unpack(e + word, data[at + 4:at + 4 + value_size])[0]
        size = count * type_sizes[kind]
        raw = data[at + 4 + value_size:at + 4 + 2 * value_size]
        if size > value_size:
            place = struct.unpack(e + word, raw)[0]
            raw = data[place:place + size]
        entries.append([tag, kind, count, bytes(raw[:max(size, 0)] if size > value_size else raw)])
    values = {entry[0]: entry for entry in entries}
    offsets_tag = 324 if 324 in values else 273
    lengths_tag = 325 if 325 in values else 279

    def numbers(entry):
        size = type_sizes[entry[1]]
        code = {2: "H", 4: "I", 8: "Q"}[size]
        return [struct.unpack(e + code, entry[3][j * size:(j + 1) * size])[0]
                for j in range(entry[2])], code, size

    offsets, offsets_code, offsets_size = numbers(values[offsets_tag])
    lengths, _, _ = numbers(values[lengths_tag])
    directory_size = (8 if big else 2) + n * entry_size + value_size
    place = header + directory_size
    out_of_line = {}
    for entry in entries:
        size = entry[2] * type_sizes[entry[1]]
        if size > value_size:
            out_of_line[entry[0]] = place
            place += size + size % 2
    blocks = []
    for offset, length in zip(offsets, lengths):
        blocks.append(place)
        place += length
    values[offsets_tag][3] = b"".join(struct.pack(e + offsets_code, b) for b in blocks)
    result = bytearray(data[:header - value_size] + struct.pack(e + word, header))
    result += struct.pack(e + ("Q" if big else "H"), n)
    tail = bytearray()
    for tag, kind, count, raw in entries:
        size = count * type_sizes[kind]
        result += struct.pack(e + "HH", tag, kind) + struct.pack(e + word, count)
        if size > value_size:
            result += struct.pack(e + word, out_of_line[tag])
            tail += raw + b"\0" * (size % 2)
        else:
            result += raw.ljust(value_size, b"\0")
    result += struct.pack(e + word, 0) + tail
    for offset, length in zip(offsets, lengths):
        result += data[offset:offset + length]
    return bytes(result)


ANALYSE = {"tif": analyse_tiff, "bmp": analyse_bmp, "ras": analyse_ras, "sgi": analyse_sgi,
           "psd": analyse_psd, "pcx": analyse_pcx, "tga": analyse_tga}
# Kinds whose stored values come from a reader other than PIL, with their second judge; and the
# changes of structure that kinds have beside the mutations that every kind gets.
OWN_READERS = {}
STRUCTURE_MUTATIONS = {}


def make_seeds(rng, folder):
    """Writes the seed files into folder; returns the list of Seeds (kinds that failed to be
    written on this machine are left out, with a line saying so)."""
    profile = os.path.join(folder, "srgb.icc")
    with open(profile, "wb") as out:
        out.write(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
    convert, gm = ["/usr/bin/convert"], ["/usr/bin/gm", "convert"]
    tiled = ["-t", "-w", "16", "-l", "16"]
    # Name, extension, ImageMagick's name of the format, and how: PIL's save options or a
    # command. A name ending in "-first (tiffcp)" is tiffcp's file with its directory moved first.
    recipes = [
        ("bmp-v5 (ImageMagick)", "bmp", "BMP",
         convert + ["{in}", "-type", "Palette", "-compress", "None", "BMP:{out}"]),
        ("bmp-v4 (ImageMagick)", "bmp", "BMP",
         convert + ["{in}", "-type", "Palette", "-compress", "None", "-define",
                    "bmp:format=bmp4", "BMP:{out}"]),
        ("bmp-v5-profile (ImageMagick)", "bmp", "BMP",
         convert + ["{in}", "-type", "Palette", "-compress", "None", "-profile", profile,
                    "BMP:{out}"]),
        # ImageMagick's default for a palette: run-length, each row padded to 4 pixels.
        ("bmp-v5-rle8 (ImageMagick)", "bmp", "BMP",
         convert + ["{in}", "-type", "Palette", "BMP:{out}"]),
        ("bmp-v4-rle8 (ImageMagick)", "bmp", "BMP",
         convert + ["{in}", "-type", "Palette", "-define", "bmp:format=bmp4", "BMP:{out}"]),
        ("bmp-v5-profile-rle8 (ImageMagick)", "bmp", "BMP",
         convert + ["{in}", "-type", "Palette", "-profile", profile, "BMP:{out}"]),
        ("bmp-v3-rle8 (ImageMagick)", "bmp", "BMP",
         convert + ["{in}", "-type", "Palette", "-compress", "RLE", "BMP3:{out}"]),
        ("bmp-rle8 (GraphicsMagick)", "bmp", "BMP",
         gm + ["{in}", "-type", "Palette", "-compress", "RLE", "BMP:{out}"]),
        ("ras-256 (netpbm)", "ras", "SUN", ["pnmtorast", "-standard", "{in}"]),
        ("ras-256-rle (netpbm)", "ras", "SUN", ["pnmtorast", "-rle", "{in}"]),
        ("ras-256 (GraphicsMagick)", "ras", "SUN", gm + ["{in}", "-type", "Palette", "SUN:{out}"]),
        ("tiff-strips (PIL)", "tif", "TIFF", {}),
        ("tiff-strips-deflate (PIL)", "tif", "TIFF", {"compression": "tiff_adobe_deflate"}),
        ("tiff-strips-lzw (PIL)", "tif", "TIFF", {"compression": "tiff_lzw"}),
        ("tiff-strips-packbits (PIL)", "tif", "TIFF", {"compression": "packbits"}),
    ]
    for codec in ("none", "zip", "lzw", "packbits"):
        recipes.append(("tiff-tiled-nospp-%s (tiffcp)" % codec, "tif", "TIFF",
                        ["tiffcp"] + tiled + ["-c", codec, "{pil_tiff}", "{out}"]))
        recipes.append(("bigtiff-tiled-nospp-%s (tiffcp)" % codec, "tif", "TIFF",
                        ["tiffcp", "-8"] + tiled + ["-c", codec, "{pil_tiff}", "{out}"]))
        recipes.append(("tiff-tiled-nospp-%s-first (tiffcp)" % codec, "tif", "TIFF",
                        ["tiffcp"] + tiled + ["-c", codec, "{pil_tiff}", "{out}"]))
        recipes.append(("bigtiff-tiled-nospp-%s-first (tiffcp)" % codec, "tif", "TIFF",
                        ["tiffcp", "-8"] + tiled + ["-c", codec, "{pil_tiff}", "{out}"]))
        recipes.append(("tiff-strips-%s (tiffcp)" % codec, "tif", "TIFF",
                        ["tiffcp", "-s", "-r", "3", "-c", codec, "{pil_tiff}", "{out}"]))
    # Deflate with the bits of each byte stored the other way round (FillOrder 2).
    recipes.append(("tiff-strips-zip-lsb (ImageMagick)", "tif", "TIFF",
                    convert + ["{in}", "-compress", "Zip", "-define", "tiff:fill-order=lsb",
                               "TIFF:{out}"]))
    recipes.append(("tiff-tiled-zip-lsb (ImageMagick)", "tif", "TIFF",
                    convert + ["{in}", "-define", "tiff:tile-geometry=16x16", "-compress", "Zip",
                               "-define", "tiff:fill-order=lsb", "TIFF:{out}"]))
    for codec in ("Zip", "LZW", "RLE"):
        recipes.append(("tiff-tiled-%s (ImageMagick)" % codec.lower(), "tif", "TIFF",
                        convert + ["{in}", "-define", "tiff:tile-geometry=16x16", "-compress",
                                   codec, "TIFF:{out}"]))
    recipes += [
        ("sgi-rle (ImageMagick)", "sgi", "SGI",
         convert + ["{in}", "-compress", "RLE", "SGI:{out}"]),
        ("sgi-rle (GraphicsMagick)", "sgi", "SGI",
         gm + ["{in}", "-compress", "RLE", "SGI:{out}"]),
        ("sgi-rle (netpbm)", "sgi", "SGI", ["pnmtosgi", "-rle", "{in}"]),
        ("psd-packbits (ImageMagick)", "psd", "PSD",
         convert + ["{in}", "-compress", "RLE", "PSD:{out}"]),
        ("pcx-rle (PIL)", "pcx", "PCX", {}),
        ("pcx-rle-palette (PIL)", "pcx", "PCX", {"palette": True}),
        ("pcx-rle (GraphicsMagick)", "pcx", "PCX",
         gm + ["{in}", "-type", "Palette", "-compress", "RLE", "PCX:{out}"]),
        ("pcx-rle (netpbm)", "pcx", "PCX", ["ppmtopcx", "-8bit", "{in}"]),
        ("tga-rle (PIL)", "tga", "TGA", {"compression": "tga_rle"}),
        ("tga-rle-palette (PIL)", "tga", "TGA", {"compression": "tga_rle", "palette": True}),
        ("tga-rle (ImageMagick)", "tga", "TGA",
         convert + ["{in}", "-compress", "RLE", "TGA:{out}"]),
        ("tga-rle (netpbm)", "tga", "TGA", ["pamtotga", "-mono", "{in}"]),
    ]
    recipes += ILBM_RECIPES + GIF_RECIPES
    seeds = []
    for number, (name, ext, magick, how) in enumerate(recipes):
        width = min(rng.randint(3, 40), SEED_WIDTHS_AT_MOST.get(name, 40))
        if ext == "ras":
            width += width % 2  # PIL misreads the padding of odd rows in run-length rasters
        image = picture(rng, width, rng.randint(2, 40))
        source = os.path.join(folder, "seed%d.pgm" % number)
        pil_tiff = os.path.join(folder, "seed%d-pil.tif" % number)
        out = os.path.join(folder, "seed%d.%s" % (number, ext))
        image.save(source)
        image.save(pil_tiff)
        try:
            if isinstance(how, dict):
                options = dict(how)
                if options.pop("palette", False):
                    image = image.convert("P", palette=Image.ADAPTIVE, colors=256)
                image.save(out, format={"tif": "TIFF", "pcx": "PCX", "tga": "TGA",
                                        "gif": "GIF"}[ext],
                           **options)
            else:
                argv = [a.format(**{"in": source, "out": out, "pil_tiff": pil_tiff})
                        for a in how]
                produced = run_quiet(argv, timeout=60)
                if "{out}" not in " ".join(how):
                    with open(out, "wb") as f:
                        f.write(produced)
            with open(out, "rb") as f:
                seed = Seed(name, f.read(), ext, magick)
            if name.endswith("-first (tiffcp)"):
                seed.data = directory_first(seed.data)
            ANALYSE[ext](seed)
        except Exception as error:  # a writer missing or failing here: that kind is left out
            print("differential: no seed %s: %s" % (name, str(error).splitlines()[0][:200]))
            continue
        seeds.append(seed)
    return seeds


# ---------------------------------------------------------------------------------------------
# IFF ILBM: seeds from netpbm's ppmtoilbm, the chunk structure and its forms (repeated bitmap
# headers and bodies, odd compression and masking codes, a body shorter than its rows), and two
# judges that share no code: netpbm's ilbmtoppm and the strict reader below.

def iff_chunks(d):
    """The FORM's chunks as (id, offset of the chunk, size), in order, as far as they go."""
    chunks, p = [], 12
    while p + 8 <= len(d):
        size = struct.unpack(">I", d[p + 4:p + 8])[0]
        chunks.append((d[p:p + 4], p, size))
        p += 8 + size + (size & 1)
    return chunks


def analyse_lbm(seed):
    d = seed.data
    seed.fields.append((4, 4, True))
    for kind, at, size in iff_chunks(d):
        seed.fields.append((at + 4, 4, True))
        if kind == b"BMHD":
            seed.fields += [(at + 8, 2, True), (at + 10, 2, True), (at + 16, 1, True),
                            (at + 17, 1, True), (at + 18, 1, True)]
        elif kind == b"BODY":
            seed.coded.append((at + 8, min(len(d), at + 8 + size)))
            if d[30] == 1:  # the first chunk is the bitmap header: ByteRun1
                packbits_counts(d, at + 8, min(len(d), at + 8 + size), seed.counts)


def with_form_size(data):
    data[4:8] = struct.pack(">I", len(data) - 8)
    return data


def mutate_lbm(seed, data, rng):
    """One change of the FORM's structure: a code of the bitmap header set to one that readers
    take otherwise, a chunk repeated (the copy's codes perhaps changed), or the body's size cut.
    Returns a description, or None where the data has no such place left."""
    chunks = [c for c in iff_chunks(bytes(data)) if c[1] + 8 + c[2] <= len(data)]
    headers = [c for c in chunks if c[0] == b"BMHD" and c[2] >= 20]
    bodies = [c for c in chunks if c[0] == b"BODY"]
    if not headers or not bodies:
        return None
    _, header_at, _ = headers[0]
    how = rng.randrange(4)
    if how == 0:
        value = rng.choice([0, 1, 2, 3, 127, 128, 255])
        data[header_at + 18] = value
        return "compression %d" % value
    if how == 1:
        value = rng.choice([0, 1, 2, 3])
        data[header_at + 17] = value
        return "masking %d" % value
    if how == 2:
        kind, at, size = rng.choice(headers + bodies)
        copy = bytearray(data[at:at + 8 + size + (size & 1)])
        if kind == b"BMHD" and rng.random() < 0.5:
            copy[8 + rng.choice([1, 3, 8, 10])] ^= 1 << rng.randrange(8)
        where = at if rng.random() < 0.5 else at + len(copy)
        data[where:where] = copy
        with_form_size(data)
        return "%s chunk repeated" % kind.decode("latin-1")
    _, at, size = bodies[0]
    cut = rng.randrange(size) if size else 0
    data[at + 4:at + 8] = struct.pack(">I", cut)
    return "body size %d" % cut


def byterun1_rows(d, p, end, row_bytes, rows):
    """The rows of a ByteRun1 stream at d[p:end], each of row_bytes, or None where a run passes a
    row's end or the stream ends short."""
    out = []
    for _ in range(rows):
        row = bytearray()
        while len(row) < row_bytes:
            if p >= end:
                return None
            n = d[p]
            p += 1
            if n < 128:
                row += d[p:p + n + 1]
                p += n + 1
                if p > end:
                    return None
            elif n > 128:
                if p >= end:
                    return None
                row += bytes([d[p]]) * (257 - n)
                p += 1
        if len(row) != row_bytes:
            return None
        out.append(bytes(row))
    return out


def decode_ilbm(path, seed):
    """The strict reader: the last bitmap header before the body (as ilbmtoppm takes it),
    compression 0 or 1, a mask plane read as a mask (left out of the pixels), each plane's
    ByteRun1 row whole, the rows inside the body. (width, height, rgb, indices) or None."""
    with open(path, "rb") as f:
        d = f.read()
    if len(d) < 12 or d[:4] != b"FORM" or d[8:12] != b"ILBM":
        return None
    if struct.unpack(">I", d[4:8])[0] + 8 > len(d):
        return None
    header, colours, body = None, None, None
    for kind, at, size in iff_chunks(d):
        if at + 8 + size > len(d):
            return None
        if kind == b"BMHD":
            if size < 20:
                return None
            if body is None:
                header = d[at + 8:at + 28]
        elif kind == b"CMAP":
            colours = d[at + 8:at + 8 + size - size % 3]
        elif kind == b"BODY" and body is None:
            if header is None:
                return None
            body = (at + 8, at + 8 + size)
    if header is None or body is None or colours is None:
        return None
    width, height = struct.unpack(">HH", header[:4])
    planes, masking, compression = header[8], header[9], header[10]
    if not width or not height or not 1 <= planes <= 8 or masking > 3 or compression > 1:
        return None
    plane_bytes = (width + 15) // 16 * 2
    stored = planes + (1 if masking == 1 else 0)
    start, end = body
    if compression:
        rows = byterun1_rows(d, start, end, plane_bytes, height * stored)
    elif end - start >= plane_bytes * height * stored:
        rows = [d[start + k * plane_bytes:start + (k + 1) * plane_bytes]
                for k in range(height * stored)]
    else:
        rows = None
    if rows is None:
        return None
    indices = bytearray()
    for y in range(height):
        for x in range(width):
            value = 0
            for n in range(planes):
                value |= ((rows[y * stored + n][x // 8] >> (7 - x % 8)) & 1) << n
            indices.append(value)
    if max(indices) * 3 + 3 > len(colours):
        return None
    used = sorted(set(indices))
    if len({colours[3 * i:3 * i + 3] for i in used}) != len(used):
        return None  # colours alone could not confirm these indices
    rgb = b"".join(colours[3 * i:3 * i + 3] for i in indices)
    return width, height, rgb, bytes(indices)


def decode_ilbmtoppm(path, seed):
    return decode_command(["ilbmtoppm", "-quiet", path], seed)


# netpbm's ppmtoilbm writes a mask plane only for narrow pictures (wider ones abort it).
SEED_WIDTHS_AT_MOST = {"ilbm-maskplane (netpbm)": 16}
ILBM_RECIPES = [
    ("ilbm-byterun1 (netpbm)", "lbm", "ILBM",
     ["ppmtoilbm", "-maxplanes", "7", "-compress", "{in}"]),
    ("ilbm-raw (netpbm)", "lbm", "ILBM", ["ppmtoilbm", "-maxplanes", "7", "-cmethod", "none",
                                          "{in}"]),
    ("ilbm-maskplane (netpbm)", "lbm", "ILBM",
     ["ppmtoilbm", "-maxplanes", "7", "-compress", "-mmethod", "maskplane", "{in}"]),
]
ANALYSE["lbm"] = analyse_lbm
OWN_READERS["lbm"] = (decode_ilbm, decode_ilbmtoppm)
STRUCTURE_MUTATIONS["lbm"] = mutate_lbm


# ---------------------------------------------------------------------------------------------
# Sun raster: the colour map's length set to one that is not whole entries, or the map's type
# changed under it.

def mutate_ras_map(seed, data, rng):
    if len(data) < 32:
        return None
    length = struct.unpack(">I", data[28:32])[0]
    if rng.random() < 0.7:
        length = (length + rng.choice([-2, -1, 1, 2])) % (1 << 32)
        data[28:32] = struct.pack(">I", length)
        return "map length %d" % length
    kind = rng.choice([0, 1, 2, 3])
    data[24:28] = struct.pack(">I", kind)
    return "map type %d" % kind


STRUCTURE_MUTATIONS["ras"] = mutate_ras_map


# ---------------------------------------------------------------------------------------------
# Mutations.

def put_field(data, offset, size, big_endian, value):
    if offset + size <= len(data):
        data[offset:offset + size] = (value % (1 << (8 * size))).to_bytes(
            size, "big" if big_endian else "little")


def mutate_directory(data, seed, rng):
    """Rewrites the TIFF's first directory past the end of data, the header pointing at it, with
    one change in how libtiff may read it other than a first reading suggests: a repeated entry
    (before or after the first, its array's values changed), strip or tile arrays shorter or
    longer than the pieces, strip arrays beside tile arrays, odd Compression or FillOrder codes.
    Returns the description, or None when data no longer holds the directory."""
    big_endian, big, first, n = seed.directory
    order = "big" if big_endian else "little"
    count_size, entry_size = (8, 20) if big else (2, 12)
    value_size = 8 if big else 4
    if first + n * entry_size + value_size > len(data):
        return None
    entries = [bytearray(data[first + k * entry_size:first + (k + 1) * entry_size])
               for k in range(n)]
    next_directory = bytes(data[first + n * entry_size:first + n * entry_size + value_size])
    tail = bytearray()

    def number(raw):
        return int.from_bytes(raw, order)

    def tag_of(entry):
        return number(entry[0:2])

    def short_entry(tag, value):
        entry = bytearray(entry_size)
        entry[0:2] = tag.to_bytes(2, order)
        entry[2:4] = (3).to_bytes(2, order)
        entry[4:4 + value_size] = (1).to_bytes(value_size, order)
        entry[4 + value_size:6 + value_size] = (value % 65536).to_bytes(2, order)
        return entry

    def values_of(entry):
        kind, count = number(entry[2:4]), number(entry[4:4 + value_size])
        size = TIFF_TYPE_SIZES.get(kind, 0)
        if size not in (2, 4, 8) or count > 4096:
            return None
        field = entry[4 + value_size:4 + 2 * value_size]
        raw = field if count * size <= value_size else \
            data[number(field):number(field) + count * size]
        return [number(raw[j * size:(j + 1) * size]) for j in range(len(raw) // size)]

    def with_values(entry, values):
        """A copy of entry holding values, of its type, inline or in an array placed in tail."""
        copy = bytearray(entry)
        size = TIFF_TYPE_SIZES[number(entry[2:4])]
        copy[4:4 + value_size] = len(values).to_bytes(value_size, order)
        raw = b"".join((v % (1 << (8 * size))).to_bytes(size, order) for v in values)
        if len(raw) <= value_size:
            copy[4 + value_size:4 + 2 * value_size] = raw.ljust(value_size, b"\0")
        else:
            if (len(data) + len(tail)) % 2:
                tail.append(0)
            at = len(data) + len(tail)
            tail.extend(raw)
            copy[4 + value_size:4 + 2 * value_size] = at.to_bytes(value_size, order)
        return copy

    def insert_sorted(entry):
        k = 0
        while k < len(entries) and tag_of(entries[k]) < tag_of(entry):
            k += 1
        entries.insert(k, entry)

    arrays = [k for k, entry in enumerate(entries) if tag_of(entry) in (273, 279, 324, 325)
              and values_of(entry) is not None]
    how = rng.choice(["repeat", "repeat", "repeat", "short", "short", "long", "strips too",
                      "compression", "fill order"])
    if how in ("repeat", "short", "long", "strips too") and not arrays:
        how = "compression"
    if how == "repeat":
        k = rng.choice(arrays) if rng.random() < 0.8 else rng.randrange(len(entries))
        values = values_of(entries[k])
        if values:
            j = rng.randrange(len(values))
            values[j] = rng.choice([0, 4, 8, len(data), len(data) + len(tail),
                                    len(data) - rng.randrange(1, 64), values[j] * 2,
                                    values[j] + rng.choice([-1, 1, 16]), rng.randrange(1 << 16)])
            repeated = with_values(entries[k], values)
        else:
            repeated = bytearray(entries[k])
            repeated[4 + value_size] ^= 1 << rng.randrange(8)
        before = rng.random() < 0.5
        entries.insert(k if before else k + 1, repeated)
        described = "tag %d repeated %s" % (tag_of(repeated), "before" if before else "after")
    elif how in ("short", "long"):
        k = rng.choice(arrays)
        values = values_of(entries[k])
        if how == "short":
            values = values[:rng.choice([0, max(0, len(values) - 1), len(values) // 2])]
        else:
            values = values + [rng.choice([0, values[-1] if values else 0, len(data)])
                               for _ in range(rng.randint(1, 3))]
        entries[k] = with_values(entries[k], values)
        described = "tag %d with %d values" % (tag_of(entries[k]), len(values))
    elif how == "strips too":
        k = rng.choice(arrays)
        copy = bytearray(entries[k])
        tag = {273: 324, 279: 325, 324: 273, 325: 279}[tag_of(copy)]
        copy[0:2] = tag.to_bytes(2, order)
        insert_sorted(copy)
        described = "tag %d beside tag %d" % (tag, tag_of(entries[k]))
    else:
        tag = 259 if how == "compression" else 266
        value = rng.choice([0, 1, 2, 3, 5, 7, 8, 32773, 32946, 34712, 65535] if tag == 259
                           else [0, 1, 2, 3, 255, 65535])
        existing = [k for k, entry in enumerate(entries) if tag_of(entry) == tag]
        if existing and rng.random() < 0.3:
            entries.insert(existing[0] + rng.randrange(2), short_entry(tag, value))
            described = "tag %d repeated = %d" % (tag, value)
        elif existing:
            entries[existing[0]] = short_entry(tag, value)
            described = "tag %d = %d" % (tag, value)
        else:
            insert_sorted(short_entry(tag, value))
            described = "tag %d added = %d" % (tag, value)
    data.extend(tail)
    if len(data) % 2:
        data.append(0)
    at = len(data)
    data.extend(len(entries).to_bytes(count_size, order))
    for entry in entries:
        data.extend(entry)
    data.extend(next_directory)
    header = 16 if big else 8
    data[header - value_size:header] = at.to_bytes(value_size, order)
    return "directory at %d: %s" % (at, described)


def mutate(seed, rng):
    """Returns (mutant bytes, description) from one to three structure-aware or plain changes."""
    data = bytearray(seed.data)
    done = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = rng.choice(["coded", "coded", "count", "count", "field", "field", "cut", "plain",
                           "shift"] + (["directory"] * 3 if seed.directory else []))
        if kind == "directory":
            described = mutate_directory(data, seed, rng)
            if described:
                done.append(described)
            continue
        if seed.ext in STRUCTURE_MUTATIONS and rng.random() < 0.4:
            change = STRUCTURE_MUTATIONS[seed.ext](seed, data, rng)
            if change:
                done.append(change)
                continue
        if kind == "count" and not seed.counts:
            kind = "coded"
        if kind in ("coded", "shift") and not seed.coded:
            kind = "plain"
        n = len(data)
        if kind == "coded":
            start, end = rng.choice(seed.coded)
            end = min(end, n)
            if start >= end:
                continue
            at = rng.randrange(start, end)
            if rng.random() < 0.5:
                data[at] ^= 1 << rng.randrange(8)
            else:
                data[at] = rng.randrange(256)
            done.append("coded byte %d" % at)
        elif kind == "count":
            at = rng.choice(seed.counts)
            if at >= n:
                continue
            how = rng.randrange(4)
            if how == 0:
                data[at] = (data[at] + rng.choice([-2, -1, 1, 2])) % 256
            elif how == 1:
                data[at] ^= 1 << rng.randrange(8)
            elif how == 2:
                data[at] ^= 0x80
            else:
                data[at] = rng.randrange(256)
            done.append("run count at %d" % at)
        elif kind == "field":
            offset, size, big_endian = rng.choice(seed.fields)
            if offset + size > n:
                continue
            value = int.from_bytes(data[offset:offset + size], "big" if big_endian else "little")
            value = rng.choice([value + rng.choice([-16, -2, -1, 1, 2, 16]), value * 2,
                                value // 2, 0, 1, rng.randrange(16), n - rng.randrange(1, 64),
                                n + rng.randrange(64),
                                rng.randrange(1 << (8 * size)), (1 << (8 * size)) - 1])
            put_field(data, offset, size, big_endian, value)
            done.append("field at %d = %d" % (offset, value % (1 << (8 * size))))
        elif kind == "cut":
            at = rng.randrange(n) if rng.random() < 0.3 else max(1, n - rng.randrange(1, 64))
            del data[at:]
            done.append("cut at %d" % at)
        elif kind == "plain":
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(n)
                data[at] ^= 1 << rng.randrange(8)
            done.append("plain flips")
        else:
            start, end = rng.choice(seed.coded)
            at = rng.randrange(start, max(start + 1, min(end, n)))
            if rng.random() < 0.5:
                del data[at:at + 1]
            else:
                data[at:at] = bytes([rng.randrange(256)])
            done.append("byte removed or added at %d" % at)
        if not data:
            data = bytearray(seed.data[:1])
    return bytes(data), ", ".join(done) or "unchanged"


# ---------------------------------------------------------------------------------------------
# Independent decoders: each returns (width, height, rgb bytes, indices or None) or None when it
# refuses. PIL alone gives the stored values (indices of a palettised picture, grey levels).

def fill_free_memory(pattern):
    """Leaves blocks of many sizes filled with pattern on the allocator's free lists, where the
    next allocations of a decoder in this process find them."""
    blocks = [bytearray([pattern]) * size for size in range(32, 8192, 32) for _ in range(2)]
    del blocks


BITS_REVERSED = bytes(int("{:08b}".format(byte)[::-1], 2) for byte in range(256))


def deflate_blocks_sound(path, image):
    """False when a deflate strip or tile of the TIFF image is not a sound zlib stream up to
    where it ends. libtiff inflates some streams that refer back before their start (zlib: too
    far back) without a word, with bytes from outside its buffer: every decoder that shares it
    then reads whatever memory held, so no two of them can vouch for those pixels."""
    tags = image.tag_v2
    if tags.get(259) not in (8, 32946):
        return True
    offsets = tags.get(324) or tags.get(273) or ()
    lengths = tags.get(325) or tags.get(279) or ()
    with open(path, "rb") as f:
        data = f.read()
    if tags.get(266) == 2:  # FillOrder 2: libtiff reverses each byte's bits before it inflates
        data = data.translate(BITS_REVERSED)
    for offset, length in zip(offsets, lengths):
        block = data[offset:offset + length]
        if len(block) < 2 or block[0] & 0x0F != 8 or (block[0] << 8 | block[1]) % 31:
            return False
        try:
            zlib.decompressobj(-15).decompress(block[2:])
        except zlib.error:
            return False
    return True


# libtiff's warnings about a directory that it then reads by a fixed rule of its own: a repeated
# or unsorted tag (the first entry kept), a strip or tile array of the wrong length (padded with
# zeros, or read as far as the pieces), a FillOrder it ignores. They say nothing about the coded
# data, and every decoder on libtiff reads the pixels alike by that rule, so they are no refusal:
# the tool must then refuse the file or read it by the same rule.
LIBTIFF_DIRECTORY_RULES = ("tags are not sorted in ascending order", "Incorrect count for",
                           'for "FillOrder" tag')


def only_directory_rules(messages, seed):
    """True when every line of messages (bytes) is one of libtiff's directory-rule warnings, for
    a TIFF seed; an empty text is, for any seed."""
    lines = [line for line in messages.decode("latin-1").splitlines() if line.strip()]
    return not lines or (seed.ext == "tif" and all(
        any(rule in line for rule in LIBTIFF_DIRECTORY_RULES) for line in lines))


def decode_pil(path, seed):
    """PIL's stored values. A warning, from PIL or from libtiff beneath it (on the standard
    error, which the workers point at a file of their own), is a refusal. So is a decode that
    depends on what memory held before it (libtiff's deflate leaves bytes of some damaged
    streams unwritten without a word): the file is read twice, after filling the free memory
    with different bytes, and both must give the same."""
    stderr_size = os.fstat(2).st_size
    decodes = []
    for pattern in (0x55, 0xAA):
        fill_free_memory(pattern)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                decodes.append(decode_pil_image(path))
        except Exception:
            return None
    grown = os.fstat(2).st_size - stderr_size
    if grown and not only_directory_rules(os.pread(2, grown, stderr_size), seed):
        return None
    if decodes[0] != decodes[1]:
        return None
    return decodes[0]


def decode_pil_image(path):
    """Reads path with PIL: (width, height, rgb, stored values) of an 8-bit grey or palettised
    first frame, None for another kind; raises on a refusal."""
    with Image.open(path) as image:
        image.load()
        if getattr(image, "tag_v2", None) is not None:
            if image.tag_v2.get(262) == 0:
                return None  # min-is-white: PIL shows the inverted levels, not the stored ones
            if not deflate_blocks_sound(path, image):
                return None
        if image.mode == "L":
            return image.size[0], image.size[1], image.convert("RGB").tobytes(), image.tobytes()
        if image.mode == "P":
            palette = image.getpalette() or []
            used = [index for _, index in image.getcolors(256)]
            if max(used) * 3 + 3 > len(palette):
                return None
            if len({tuple(palette[3 * i:3 * i + 3]) for i in used}) != len(used):
                return None  # colours alone could not confirm these indices
            return image.size[0], image.size[1], image.convert("RGB").tobytes(), image.tobytes()
    return None


def parse_ppm(data):
    """Width, height and RGB bytes of a binary PPM/PGM with maxval 255, or None."""
    fields = []
    p = 0
    while len(fields) < 4:
        while p < len(data) and data[p:p + 1].isspace():
            p += 1
        if data[p:p + 1] == b"#":
            while p < len(data) and data[p] not in b"\r\n":
                p += 1
            continue
        start = p
        while p < len(data) and not data[p:p + 1].isspace():
            p += 1
        if start == p:
            return None
        fields.append(data[start:p])
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    body = data[p + 1:]
    if maxval != 255:
        return None
    if magic == b"P6" and len(body) == 3 * width * height:
        return width, height, body, None
    if magic == b"P5" and len(body) == width * height:
        grey = Image.frombytes("L", (width, height), body)
        return width, height, grey.convert("RGB").tobytes(), None
    return None


def decode_command(argv, seed):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=DECODER_SECONDS)
    except subprocess.TimeoutExpired:
        return None
    # A warning is a refusal too: a decoder that says the file is damaged does not vouch for it
    # (libtiff's directory rules aside).
    if done.returncode != 0 or not only_directory_rules(done.stderr, seed):
        return None
    try:
        return parse_ppm(done.stdout)
    except (ValueError, IndexError):
        return None


def decode_imagemagick(path, seed):
    return decode_command(["/usr/bin/convert", "%s:%s[0]" % (seed.magick, path), "-depth", "8",
                           "ppm:-"], seed)


def decode_graphicsmagick(path, seed):
    return decode_command(["/usr/bin/gm", "convert", "%s:%s[0]" % (seed.magick, path),
                           "-depth", "8", "ppm:-"], seed)


NETPBM = {"bmp": "bmptopnm", "ras": "rasttopnm", "sgi": "sgitopnm", "pcx": "pcxtoppm",
          "tga": "tgatoppm", "tif": "tifftopnm"}


def decode_netpbm(path, seed):
    return decode_command([NETPBM[seed.ext], path], seed)


# The two decoders that judge each format: PIL, for the stored values, and one that shares no
# code with it: ImageMagick, or netpbm for TARGA, whose origin ImageMagick 6.9 gets upside down.
# (The TIFF readers all use libtiff for the codecs; their readers of the structure differ.)
JUDGES = {"bmp": decode_imagemagick, "ras": decode_imagemagick, "sgi": decode_imagemagick,
          "psd": decode_imagemagick, "pcx": decode_imagemagick, "tga": decode_netpbm,
          "tif": decode_imagemagick}


def expected_values(path, seed, directory_rewritten=False):
    """The stored values that both decoders agree on, as (width, height, values), or None. For a
    TIFF whose directory a mutation rewrote, PIL reads the pixels through libtiff too (its own
    reader of uncompressed pieces reads a repeated tag's last entry, and leaves the pieces of a
    short array out): what such a directory means is libtiff's rule, which the tool must follow
    or refuse the file."""
    if seed.ext in OWN_READERS:
        first_reader, second_reader = OWN_READERS[seed.ext]
        first = first_reader(path, seed)
        second = first and second_reader(path, seed)
        if not second or first[:3] != second[:3]:
            return None
        return first[0], first[1], first[3]
    TiffImagePlugin.READ_LIBTIFF = directory_rewritten
    first = decode_pil(path, seed)
    TiffImagePlugin.READ_LIBTIFF = False
    if first is None:
        return None
    second = JUDGES[seed.ext](path, seed)
    if second is None or first[:3] != second[:3]:
        return None
    return first[0], first[1], first[3]


# ---------------------------------------------------------------------------------------------
# GIF: seeds from PIL, ImageMagick and GraphicsMagick; the first image's LZW data, its sub-block
# lengths (counted as run counts), its minimum code size and the descriptors' fields.

def analyse_gif(seed):
    d = seed.data
    seed.fields += [(6, 2, False), (8, 2, False), (10, 1, False)]
    p = 13 + (3 << ((d[10] & 7) + 1) if d[10] & 0x80 else 0)
    while p < len(d) and d[p] == 0x21:  # extensions: a label, then sub-blocks
        p += 2
        while p < len(d) and d[p]:
            p += 1 + d[p]
        p += 1
    if p + 10 > len(d) or d[p] != 0x2C:
        return
    seed.fields += [(p + 5, 2, False), (p + 7, 2, False), (p + 9, 1, False)]
    p += 10 + (3 << ((d[p + 9] & 7) + 1) if d[p + 9] & 0x80 else 0)
    seed.fields.append((p, 1, False))  # the minimum code size
    p += 1
    start = p
    while p < len(d) and d[p]:
        seed.counts.append(p)
        p += 1 + d[p]
    seed.coded.append((start, min(p, len(d))))


ANALYSE["gif"] = analyse_gif
JUDGES["gif"] = decode_imagemagick
GIF_RECIPES = [
    ("gif (PIL)", "gif", "GIF", {"interlace": False}),
    ("gif-interlaced (PIL)", "gif", "GIF", {"interlace": True}),
    ("gif (ImageMagick)", "gif", "GIF", ["/usr/bin/convert", "{in}", "GIF:{out}"]),
    ("gif (GraphicsMagick)", "gif", "GIF", ["/usr/bin/gm", "convert", "{in}", "GIF:{out}"]),
]


# ---------------------------------------------------------------------------------------------
# One case.

def tool_bits(folder):
    """The tool's filtered.tif as an 8-bit image (0 black, 255 white), or None."""
    try:
        with Image.open(os.path.join(folder, "filtered.tif")) as image:
            return image.convert("L")
    except Exception:
        return None


def numbered_mutant(seeds, run_seed, number):
    """Mutant number `number` of the run with seed run_seed: (seed, bytes, description)."""
    rng = random.Random("%d/%d" % (run_seed, number))
    seed = rng.choice(seeds)
    mutant, how = mutate(seed, rng)
    return seed, mutant, how


def run_case(tool, seed, mutant, how, folder):
    """Runs the tool on mutant (of seed) in folder; returns (verdict, seed name, detail, mutant).
    The verdict is "refused", "slow", "unjudged", "agreed" or "fail"."""
    name = "input." + seed.ext
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(mutant)
    output = os.path.join(folder, "filtered.tif")
    if os.path.exists(output):
        os.unlink(output)
    try:
        done = subprocess.run([tool, name], cwd=folder, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=TOOL_SECONDS)
    except subprocess.TimeoutExpired:
        return "slow", seed.name, how, mutant
    if done.returncode != 0:
        return "refused", seed.name, how, mutant
    lines = done.stdout.decode("latin-1").splitlines()
    thresholds = [line for line in lines if line.startswith("threshold=")]
    bits = tool_bits(folder)
    if len(thresholds) != 1 or lines[-1] != thresholds[0] or bits is None:
        return "fail", seed.name, "exit 0 with output %r and %s" % (
            lines[-3:], "a filtered.tif" if bits else "no readable filtered.tif"), mutant
    threshold = int(thresholds[0][len("threshold="):])
    if bits.size[0] * bits.size[1] > MAX_JUDGED_PIXELS:
        return "unjudged", seed.name, how, mutant
    expected = expected_values(path, seed, "directory at" in how)
    if expected is None:
        return "unjudged", seed.name, how, mutant
    width, height, values = expected
    if bits.size != (width, height):
        return "fail", seed.name, "%s: %dx%d, the decoders %dx%d" % (
            how, bits.size[0], bits.size[1], width, height), mutant
    black_at_most = [0 if v <= threshold else 255 for v in range(256)]
    thresholded = Image.frombytes("L", (width, height), values).point(black_at_most)
    wrong = ImageChops.difference(thresholded, bits).histogram()[255]
    if wrong:
        return "fail", seed.name, "%s: threshold=%d, %d of %d pixels differ" % (
            how, threshold, wrong, width * height), mutant
    return "agreed", seed.name, how, mutant


def catch_messages(folder):
    """Points the standard error at a file in folder, where decode_pil sees it grow with what the
    libraries beneath PIL print. Returns a descriptor of the standard error it replaced."""
    saved = os.dup(2)
    with open(os.path.join(folder, "decoder-messages.txt"), "w+b") as messages:
        os.dup2(messages.fileno(), 2)
    return saved


def worker(tool, seeds, run_seed, first, step, deadline, folder, results):
    os.makedirs(folder, exist_ok=True)
    catch_messages(folder)
    number = first
    try:
        while time.time() < deadline:
            verdict, name, detail, mutant = run_case(
                tool, *numbered_mutant(seeds, run_seed, number), folder)
            results.put((number, verdict, name, detail, mutant if verdict == "fail" else None))
            number += step
    except BaseException:  # a fault of this script: said, and the run fails
        results.put((number, "error", "-", traceback.format_exc(), None))
    finally:
        results.put(None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--case", type=int, action="append",
                        help="run only this mutant number (repeatable) and print its bytes' fate")
    args = parser.parse_args()
    run_seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print("differential: seed %d (repeat with --seed %d)" % (run_seed, run_seed), flush=True)
    tool = os.path.abspath(args.tool)
    shutil.rmtree(args.work, ignore_errors=True)
    seeds_folder = os.path.join(args.work, "seeds")
    failures_folder = os.path.join(args.work, "failures")
    os.makedirs(seeds_folder)
    os.makedirs(failures_folder)
    seeds = make_seeds(random.Random(run_seed), seeds_folder)
    # A seed that the decoders do not read alike would judge nothing: it is left out, and said.
    # One that the tool refuses stays (its mutants test refusals); one it misreads is a failure.
    kept, failures = [], []
    folder = os.path.join(args.work, "seed-check")
    os.makedirs(folder)
    saved_stderr = catch_messages(folder)
    for seed in seeds:
        verdict, _, detail, _ = run_case(tool, seed, seed.data, "unchanged", folder)
        if verdict == "agreed":
            kept.append(seed)
        elif verdict == "refused":
            print("differential: the tool refuses the valid seed %s" % seed.name)
            kept.append(seed)
        elif verdict == "fail":
            print("differential: the tool misreads the valid seed %s: %s" % (seed.name, detail))
            failures.append((-1 - len(failures), seed.name, detail, seed.data))
            kept.append(seed)
        else:
            print("differential: seed %s left out: the two decoders do not read it alike" %
                  seed.name)
    os.dup2(saved_stderr, 2)
    seeds = kept
    print("differential: %d seed files" % len(seeds), flush=True)
    if args.case:
        failed = 0
        for number in args.case:
            folder = os.path.join(args.work, "case")
            os.makedirs(folder, exist_ok=True)
            verdict, name, detail, mutant = run_case(
                tool, *numbered_mutant(seeds, run_seed, number), folder)
            print("differential: mutant %d of %s (%s): %s" % (number, name, detail, verdict))
            if verdict == "fail":
                failed += 1
                print_input(mutant, os.path.join(failures_folder, "case-%d.%s" % (
                    number, numbered_mutant(seeds, run_seed, number)[0].ext)))
        return 1 if failed else 0
    deadline = time.time() + args.seconds
    results = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=worker, args=(
        tool, seeds, run_seed, k, args.jobs, deadline, os.path.join(args.work, "job%d" % k),
        results)) for k in range(args.jobs)]
    for w in workers:
        w.start()
    counts, running = {}, len(workers)
    by_kind = {}
    while running:
        try:
            item = results.get(timeout=10)
        except queue.Empty:
            if any(w.is_alive() for w in workers):
                continue
            print("differential: the check itself failed: a worker ended without a word")
            counts["error"] = counts.get("error", 0) + 1
            break
        if item is None:
            running -= 1
            continue
        number, verdict, name, detail, mutant = item
        counts[verdict] = counts.get(verdict, 0) + 1
        kind = by_kind.setdefault(name, {})
        kind[verdict] = kind.get(verdict, 0) + 1
        if verdict == "fail":
            failures.append((number, name, detail, mutant))
        elif verdict == "error":
            print("differential: the check itself failed on mutant %d:\n%s" % (number, detail))
    for w in workers:
        w.join()
    print("differential: by seed kind (agreed / unjudged / refused / fail):")
    for name in sorted(by_kind):
        kind = by_kind[name]
        print("  %-40s %5d %5d %5d %5d" % (name, kind.get("agreed", 0), kind.get("unjudged", 0),
                                           kind.get("refused", 0), kind.get("fail", 0)))
    total = sum(counts.values())
    print("differential: %d runs in %.0f s on %d processes: %d refused, %d accepted and agreed "
          "with both decoders, %d accepted where the decoders refuse or disagree (not judged), "
          "%d slow, %d failed" % (total, args.seconds, args.jobs, counts.get("refused", 0),
                                  counts.get("agreed", 0), counts.get("unjudged", 0),
                                  counts.get("slow", 0), counts.get("fail", 0)))
    # The first failing mutant of each seed kind is printed in full; every one is kept.
    failures.sort()
    extension = {seed.name: seed.ext for seed in seeds}
    shown = set()
    for number, name, detail, mutant in failures:
        path = os.path.join(failures_folder, "mutant-%d.%s" % (number, extension[name]))
        if name in shown or len(shown) >= 10:
            with open(path, "wb") as f:
                f.write(mutant)
            continue
        shown.add(name)
        print("differential: mutant %d of %s: %s" % (number, name, detail))
        print_input(mutant, path)
    if len(failures) > len(shown):
        print("differential: %d more failing mutants kept in %s" % (len(failures) - len(shown),
                                                                   failures_folder))
    if counts.get("error"):
        return 2
    if failures:
        print("differential: %d mutant(s) accepted with pixels other than the decoders' "
              "(repeat with --seed %d --case N)" % (len(failures), run_seed))
        return 1
    print("differential: no mutant accepted with pixels other than the decoders'")
    return 0


def print_input(mutant, path):
    """Keeps the mutant at path and prints it as base64 (its first 16 KiB), between markers."""
    with open(path, "wb") as f:
        f.write(mutant)
    shown = mutant[:16384]
    if len(mutant) <= 16384:
        print("differential: %s, %d bytes, as base64:" % (os.path.basename(path), len(mutant)))
    else:
        print("differential: %s, %d bytes; its first 16384 as base64:" % (
            os.path.basename(path), len(mutant)))
    print("-----BEGIN INPUT-----")
    print(base64.encodebytes(shown).decode("ascii"), end="")
    print("-----END INPUT-----", flush=True)


if __name__ == "__main__":
    # The decoders' messages are caught by pointing the standard error at a file; an error of the
    # script's own is written where the standard error first went, so that a stage never fails
    # without saying why.
    first_stderr = os.fdopen(os.dup(2), "w")
    try:
        sys.exit(main())
    except Exception:  # pylint: disable=broad-except
        import traceback
        traceback.print_exc(file=first_stderr)
        first_stderr.flush()
        sys.exit(2)
