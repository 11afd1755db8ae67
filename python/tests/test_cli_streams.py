"""The morvel command's "-" paths: export to standard output and import from
standard input, in both formats, byte for byte."""

import subprocess
import sys

import pytest


def morvel(*args, cwd, stdin=None):
    return subprocess.run([sys.executable, "-m", "morvel_cli", *args], cwd=cwd, input=stdin,
                          capture_output=True)


RECORDS = {b"plain": b"text", b"bin\xff\x00": b"\x00\xfe", b"empty": b""}


@pytest.mark.parametrize("fmt", ["flat", "jsonl"])
def test_export_to_stdout_imports_from_stdin(tmp_path, fmt):
    import morvel as mv
    with mv.DBM() as db:
        db.Open(str(tmp_path / "src.mvh"), True).OrDie()
        for key, value in RECORDS.items():
            db.Set(key, value).OrDie()
    exported = morvel("export", "src.mvh", "-", "--format", fmt, cwd=tmp_path)
    assert exported.returncode == 0, exported.stderr
    assert exported.stdout
    assert not (tmp_path / "-").exists()
    imported = morvel("import", "dest.mvt", "-", "--format", fmt, cwd=tmp_path,
                      stdin=exported.stdout)
    assert imported.returncode == 0, imported.stderr
    assert not (tmp_path / "-").exists()
    with mv.DBM() as db:
        db.Open(str(tmp_path / "dest.mvt"), False).OrDie()
        assert dict(db) == RECORDS


def test_help_describes_the_json_lines_format(tmp_path):
    result = morvel("export", "--help", cwd=tmp_path)
    text = b" ".join(result.stdout.split())
    assert b"value_base64" in text and b"standard output" in text
