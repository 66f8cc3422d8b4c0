#!/usr/bin/env python3
"""Prints what a Windows executable's version resource says, as its file
properties show it: "<file version> <FileVersion> <ProductVersion>
<OriginalFilename>", e.g. "1.0.0.0 1.0.0 1.0.0 vesk-detect.exe". Exits 1
when it has none.

    version_resource.py EXE
"""
import sys

import pefile

pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
if not getattr(pe, "VS_FIXEDFILEINFO", None):
    sys.exit("%s: no version resource" % sys.argv[1])
fixed = pe.VS_FIXEDFILEINFO[0]
strings = {}
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
number = "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                          fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
print(number, strings.get("FileVersion"), strings.get("ProductVersion"),
      strings.get("OriginalFilename"))
