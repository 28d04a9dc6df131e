"""The pybind11 internals the module reaches (src/bindings/pybind11_internals.hpp) are tied to
one pybind11 version. An upgrade must stop here, loudly, until each of them has been checked
against the new headers: the header's version, the pin in constraints.txt and the pybind11
that builds the module must be one and the same."""

import re
from pathlib import Path

import pybind11

ROOT = Path(__file__).resolve().parent.parent
HEADER = ROOT / "src" / "bindings" / "pybind11_internals.hpp"


def test_internals_are_checked_against_the_pybind11_in_use():
    header = HEADER.read_text()
    (checked,) = re.findall(r'checked_pybind11_version = "([^"]+)"', header)
    (pinned,) = re.findall(r"^pybind11==(\S+)$", (ROOT / "constraints.txt").read_text(), re.M)
    # The compile-time check names the same version, as PYBIND11_VERSION_HEX spells it.
    major, minor, patch = (int(part) for part in checked.split("."))
    assert f"PYBIND11_VERSION_HEX == 0x{major:02X}{minor:02X}{patch:02X}00" in header
    assert (pybind11.__version__, pinned) == (checked, checked), (
        f"pybind11 {pybind11.__version__} (pinned {pinned}) but the internals were checked against {checked}: "
        f"check every function of {HEADER.relative_to(ROOT)} against the new headers, then move both"
    )


def test_no_other_source_reaches_pybind11_internals():
    # A new use of pybind11's detail namespace belongs in the header, where the pin covers it.
    # Specialising type_caster is pybind11's documented way to add a conversion.
    reaching = []
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        if path == HEADER:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if re.search(r"\b(py|pybind11)::detail::(?!type_caster\b|make_caster\b)", line):
                reaching.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert not reaching, "\n".join(reaching)
