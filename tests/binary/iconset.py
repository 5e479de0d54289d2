"""The icon sets of our files, read back from an .ico file or from a program's icon group, and
held to what Windows needs (see res/make_icon.py for which entry each Windows picks).

The full set (the setup, its uninstaller, the MSI's Add/Remove icon, the installed glimlnch.ico):
  - 16, 24, 32 and 48 pixels at 32 bits, uncompressed, with an alpha channel in use;
  - 256 pixels at 32 bits, PNG-compressed: the only PNG;
  - 16 and 32 pixels at 16 colours, for Windows 95 to 2000 on displays of 256 colours or fewer.
The launcher's own (its icon group 128): 32 and 16 pixels at 16 colours, no more.
"""
import struct

PNG = b"\x89PNG\r\n\x1a\n"
FULL = {(16, 32, "bmp"), (24, 32, "bmp"), (32, 32, "bmp"), (48, 32, "bmp"), (256, 32, "png"),
        (16, 4, "bmp"), (32, 4, "bmp")}
LAUNCHER = {(32, 4, "bmp"), (16, 4, "bmp")}


def image(stated_size, stated_bits, data):
    """(size, bits, "png" or "bmp", problems) of one image as its entry states it and its data has it."""
    problems = []
    if data.startswith(PNG):
        width, height, depth, colour = struct.unpack_from(">IIBB", data, 16)
        # Colour type 6: 8 bits each of red, green, blue and alpha.
        bits = depth * 4 if colour == 6 else depth
        if colour != 6:
            problems.append("the %d-pixel PNG is of colour type %d, not RGBA" % (width, colour))
        kind = "png"
    else:
        _, width, double, _, bits = struct.unpack_from("<IiiHH", data, 0)
        height = double // 2
        kind = "bmp"
        if bits == 32:
            pixels = data[40:40 + width * height * 4]
            alphas = set(pixels[3::4])
            if len(alphas) < 3:
                problems.append("the %d-pixel 32-bit image uses no alpha (values %s)" % (width, sorted(alphas)))
            mask = data[40 + width * height * 4:]
            if len(mask) < ((width + 31) // 32) * 4 * height:
                problems.append("the %d-pixel 32-bit image has no full AND mask" % width)
    if (width, height) != (stated_size, stated_size):
        problems.append("an entry states %d pixels, its image has %dx%d" % (stated_size, width, height))
    if bits != stated_bits:
        problems.append("the %d-pixel entry states %d bits, its image has %d" % (width, stated_bits, bits))
    return width, bits, kind, problems


def judge(images, wanted=FULL):
    """Problems of a set of (stated size, stated bits, data); [] when it is the set wanted."""
    found, problems = [], []
    for size, bits, data in images:
        width, depth, kind, more = image(size, bits, data)
        found.append((width, depth, kind))
        problems += more
    if sorted(found) != sorted(wanted):
        problems.append("the images are %s; wanted %s" % (describe(found), describe(wanted)))
    return problems


def describe(images):
    return ", ".join("%d %d-bit %s" % entry for entry in sorted(images))


def _entries(directory, size, layout, what):
    """The entries of an icon directory (an .ico file's, or an icon group resource's, whose
    entries end in an image id instead of a length and an offset), each unpacked by layout."""
    _, kind, count = struct.unpack_from("<HHH", directory, 0)
    if kind != 1:
        raise ValueError("not an %s (type %d)" % (what, kind))
    return [struct.unpack_from(layout, directory, 6 + size * i) for i in range(count)]


def from_ico(data):
    """[(stated size, stated bits, data)] of an .ico file."""
    return [(width or 256, bits, data[offset:offset + length])
            for width, _, _, _, _, bits, length, offset in _entries(data, 16, "<BBBBHHII", "icon file")]


def from_group(group, icons):
    """[(stated size, stated bits, data)] of an icon group resource, with icons {id: data} of the
    same program."""
    return [(width or 256, bits, icons.get(icon_id, b""))
            for width, _, _, _, _, bits, _, icon_id in _entries(group, 14, "<BBBBHHIH", "icon group")]


def resources(pe):
    """{(type, name, language): bytes} from a program's resource tree."""
    found = {}
    tree = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in tree.entries if tree else []:
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                data = lang.data.struct
                found[(kind.id, name.id, lang.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


def groups(found):
    """{name: [(stated size, stated bits, data)]} of every icon group in found, a program's
    resources()."""
    import pefile
    kinds = pefile.RESOURCE_TYPE
    icons = {k[1]: v for k, v in found.items() if k[0] == kinds["RT_ICON"]}
    return {k[1]: from_group(v, icons) for k, v in sorted(found.items()) if k[0] == kinds["RT_GROUP_ICON"]}


def from_program(path):
    """[(stated size, stated bits, data)] of a program's first icon group."""
    import pefile
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = groups(resources(pe))
    if not found:
        raise ValueError("%s has no icon group" % path)
    return next(iter(found.values()))
