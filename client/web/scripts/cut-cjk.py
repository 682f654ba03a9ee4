#!/usr/bin/python3
"""Cut the three "Tovan CJK" subsets from Debian's Noto Sans CJK collections.

The subsets hold every CJK symbol, ideograph and full-width form used by the
page's sources, plus a few shared marks, so the page never has to ship a full
CJK font. Run it again whenever a new Chinese text lands; the test run fails
while a character is missing (scripts/check-build.mjs).

Usage: /usr/bin/python3 scripts/cut-cjk.py   (from client/web)
"""
import pathlib
import sys

from fontTools.subset import Options, Subsetter
from fontTools.ttLib import TTCollection

NOTO = pathlib.Path("/usr/share/fonts/opentype/noto")
# weight of the cut -> (collection file, full face name inside it)
FACES = {
    300: ("NotoSansCJK-Light.ttc", "Noto Sans CJK SC Light"),
    400: ("NotoSansCJK-Regular.ttc", "Noto Sans CJK SC"),
    500: ("NotoSansCJK-Medium.ttc", "Noto Sans CJK SC Medium"),
}
# Characters kept beside the CJK ones (the unicode-range keeps them unused,
# but they keep the files usable on their own).
EXTRA = " 0123456789~\u00b7\u2014\u2022"
RANGES = ((0x3000, 0x303F), (0x4E00, 0x9FFF), (0xFF00, 0xFFEF))

HERE = pathlib.Path(__file__).resolve().parent.parent
SOURCES = HERE / "src"
OUT = SOURCES / "fonts"


def is_cjk(ch: str) -> bool:
    cp = ord(ch)
    return any(lo <= cp <= hi for lo, hi in RANGES)


def page_characters() -> str:
    seen = set()
    for path in sorted(SOURCES.rglob("*")):
        if path.suffix in (".ts", ".tsx", ".css", ".html") and path.is_file():
            seen.update(ch for ch in path.read_text("utf-8") if is_cjk(ch))
    for path in [HERE / "index.html"]:
        seen.update(ch for ch in path.read_text("utf-8") if is_cjk(ch))
    return "".join(sorted(seen)) + EXTRA


def face(collection: str, name: str):
    for font in TTCollection(str(NOTO / collection)).fonts:
        if font["name"].getDebugName(4) == name:
            return font
    sys.exit(f"{name} not found in {collection}")


def main() -> None:
    chars = page_characters()
    OUT.mkdir(exist_ok=True)
    for weight, (collection, name) in FACES.items():
        font = face(collection, name)
        options = Options()
        options.flavor = "woff2"
        options.layout_features = ["*"]
        options.name_IDs = ["*"]
        options.notdef_outline = True
        subsetter = Subsetter(options)
        subsetter.populate(text=chars)
        subsetter.subset(font)
        target = OUT / f"tovan-cjk-{weight}.woff2"
        font.flavor = "woff2"
        font.save(str(target))
        print(f"{target.name}: {len(chars)} characters, {target.stat().st_size} bytes")


if __name__ == "__main__":
    main()
