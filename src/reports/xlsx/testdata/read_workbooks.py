#!/usr/bin/python3
"""Opens every workbook the XLSX tests wrote with openpyxl, reads every sheet, and checks the
styles, merges and cell types a second reader sees. Exit 77 (skipped) without openpyxl unless
CI is set."""
import glob
import os
import sys

try:
    import openpyxl
except ImportError:
    print("openpyxl is missing (Debian's python3-openpyxl)")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

folder = sys.argv[1]
expected = ["contents-empty", "contents-one", "groups", "rules", "hostile", "quoted-link"]
missing = [n for n in expected if not os.path.exists(os.path.join(folder, n + ".xlsx"))]
assert not missing, f"workbooks not written: {missing}"

for path in sorted(glob.glob(os.path.join(folder, "*.xlsx"))):
    wb = openpyxl.load_workbook(path)
    assert "Sheet1" not in wb.sheetnames, path
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for c in row:
                if c.data_type == "f":
                    # Only the links of "Contents" are formulas; no text becomes one.
                    assert ws.title == "Contents" and c.value.startswith("=HYPERLINK("), (path, ws.title, c.coordinate, c.value)
                elif isinstance(c.value, str) and c.value.startswith("="):
                    assert c.data_type == "s", (path, c.coordinate)

wb = openpyxl.load_workbook(os.path.join(folder, "contents-one.xlsx"))
c = wb["Contents"]
assert not c.sheet_view.showGridLines
assert [int(c.column_dimensions[k].width) for k in "ABCD"] == [27, 20, 42, 50], [c.column_dimensions[k].width for k in "ABCD"]
merged = {str(r) for r in c.merged_cells.ranges}
for r in ["A1:B1", "A7:D7", "A9:D9", "A10:D10", "C11:D11", "A11:B11", "A23:D23", "C25:D25", "A25:B25", "A27:C27", "A28:C28", "A29:B29", "A33:C33"]:
    assert r in merged, (r, sorted(merged))
assert {1: c.row_dimensions[4].height, 2: c.row_dimensions[7].height, 3: c.row_dimensions[9].height, 4: c.row_dimensions[25].height, 5: c.row_dimensions[27].height} == {1: 30, 2: 80, 3: 27, 4: 33, 5: 27}
a1 = c["A1"]
assert a1.font.b and a1.border.top.style == "thin" and a1.border.left.style == "thin" and a1.alignment.wrap_text and a1.alignment.vertical == "center"
assert c["B2"].border.right.style == "thin" and not c["B2"].font.b
assert c["A9"].font.b and c["A9"].font.sz == 22 and c["A9"].border.right.style == "thin" and c["A9"].border.bottom.style is None
assert c["B9"].border.top.style == "thin" and c["D9"].border.right.style == "thin"
link = c["C24"]
assert link.font.u == "single" and link.font.color.rgb.endswith("0645AD") and link.border.right.style == "thin", link.font
assert c["C24"].value == '=HYPERLINK("https://docs.velmora.example/harbrel/docs/getting-started","About Harbrel | Velmora Cloud")'
assert c["C25"].value == '=HYPERLINK("https://docs.velmora.example/trevanta/docs/start-asset-discovery","Trevanta discovery client overview")'
assert c["C25"].border.bottom.style == "thin" and c["A25"].border.bottom.style == "thin"
assert c["A32"].value == '=HYPERLINK("#\'Containerize | Tomcat App Cont\'!A1","Containerize | Tomcat App Container")', c["A32"].value
assert c["A33"].border.bottom.style == "thin" and c["A33"].value is None
vms = wb["VMs"]
assert all(x.font.b for x in vms[1]), "header cells are bold"
rules = wb["Containerize | Tomcat App Cont"]
assert rules["G2"].data_type == "n", rules["G2"].data_type

# Every data sheet: header row frozen, an autofilter over its columns and every row, and columns
# wide enough for their header (about one width unit per character, plus the filter's arrow).
for name in ["contents-one", "groups", "rules"]:
    wb = openpyxl.load_workbook(os.path.join(folder, name + ".xlsx"))
    for ws in wb.worksheets[1:]:
        header = [c.value for c in ws[1]]
        assert ws.freeze_panes == "A2", (name, ws.title, ws.freeze_panes)
        last = openpyxl.utils.get_column_letter(len(header))
        assert ws.auto_filter.ref == f"A1:{last}{max(ws.max_row, 1)}", (name, ws.title, ws.auto_filter.ref, ws.max_row)
        for i, title in enumerate(header, start=1):
            width = ws.column_dimensions[openpyxl.utils.get_column_letter(i)].width
            assert width >= len(str(title)) + 2, (name, ws.title, title, width)
    assert wb["Contents"].freeze_panes is None and not wb["Contents"].auto_filter.ref

q = openpyxl.load_workbook(os.path.join(folder, "quoted-link.xlsx"))["Contents"]
assert q["A29"].value == '=HYPERLINK("#\'it\'\'s ""odd""\'!A1","it\'s ""odd""")', q["A29"].value

h = openpyxl.load_workbook(os.path.join(folder, "hostile.xlsx"))
v = h["VMs"]["B2"]
assert v.data_type == "s" and v.value.startswith("=1+2 \"q\" 'a \ufffd"), v.value
for s in h.sheetnames[4:]:
    for row in h[s].iter_rows(min_row=2, values_only=True):
        assert all(len(str(x).encode()) <= 6553 for x in row if x)
print("read", len(glob.glob(os.path.join(folder, "*.xlsx"))), "workbooks")
