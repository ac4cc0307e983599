"""The build's configure step: without its vocabulary folder it fails with a message naming the
folder and where it comes from, unless a build without vocabularies is asked for explicitly."""

import pathlib
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")


def configure(build_dir, *options):
    done = subprocess.run(
        ["cmake", "-S", str(SOURCE), "-B", str(build_dir), f"-DPython3_EXECUTABLE={sys.executable}",
         "-DOSSEL_BUILD_TESTS=OFF", *options],
        capture_output=True, text=True, timeout=300)
    return done.returncode, " ".join((done.stdout + done.stderr).split())


def test_missing_vocabulary_folder_fails_at_configure(tmp_path):
    missing = tmp_path / "no-such-vocab"
    code, output = configure(tmp_path / "build", f"-DOSSEL_VOCAB_DIR={missing}")
    assert code != 0
    assert f"The vocabulary folder {missing} does not exist." in output
    assert "../shared/vocab" in output and "-DOSSEL_ALLOW_MISSING_VOCAB=ON" in output


def test_build_without_vocabularies_only_when_asked(tmp_path):
    code, output = configure(tmp_path / "build", f"-DOSSEL_VOCAB_DIR={tmp_path / 'none'}",
                             "-DOSSEL_ALLOW_MISSING_VOCAB=ON")
    assert code == 0, output
    assert "does not exist" not in output


def test_a_present_folder_with_files_missing_still_configures(tmp_path):
    vocab = tmp_path / "vocab"
    vocab.mkdir()
    code, output = configure(tmp_path / "build", f"-DOSSEL_VOCAB_DIR={vocab}")
    assert code == 0, output
