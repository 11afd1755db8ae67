"""The README's command-line examples run as printed, in order, in an empty
directory, and print what their comments say."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")


def command_block():
    with open(README, encoding="utf-8") as source:
        text = source.read()
    section = text[text.index("### The `morvel` command"):]
    return re.search(r"^```sh\n(.*?)^```", section, re.S | re.M).group(1)


def test_the_command_examples_run_in_order(tmp_path):
    bin_dir = os.path.dirname(sys.executable)
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    for line in command_block().splitlines():
        command, _, comment = line.partition("#")
        result = subprocess.run(command, shell=True, cwd=tmp_path, env=env,
                                capture_output=True, text=True)
        assert result.returncode == 0, (line, result.stdout, result.stderr)
        expected = comment.strip()
        if re.fullmatch(r"\w+", expected):
            assert result.stdout.strip() == expected, (line, result.stdout)
