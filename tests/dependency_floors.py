"""Prints a pip constraint for each dependency of a wheel that has a floor,
pinned to the floor's release series (numpy>=1.25 gives numpy==1.25.*): with
them, `make test-wheel` installs the oldest versions the wheel's metadata
claims to work with. The dependencies of the extras named are included.

    python dependency_floors.py WHEEL [EXTRA ...]
"""

import re
import sys
import zipfile

REQUIREMENT = re.compile(r'Requires-Dist: ([\w.-]+)(?:\[[\w,]+\])? *>= *([\d.]+)(?: *; *extra *== *"([\w-]+)")?')


def floors(wheel, extras):
    with zipfile.ZipFile(wheel) as archive:
        metadata = next(name for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
        lines = archive.read(metadata).decode().splitlines()
    for line in lines:
        match = REQUIREMENT.fullmatch(line.strip())
        if match and (match[3] is None or match[3] in extras):
            yield f"{match[1]}=={match[2]}.*"


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print("\n".join(floors(sys.argv[1], set(sys.argv[2:]))))
