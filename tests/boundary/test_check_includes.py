#!/usr/bin/env python3
"""The include boundary check itself: it must fail on what it exists to catch.

    test_check_includes.py AGENT_DIR PLATFORM_HEADER_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_includes.py")
AGENT_DIR = None
PLATFORM_HEADER_DIR = None

CLEAN_SOURCE = """\
#include "module.h"

#include "brindle/service.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
"""


def run_checker(*args):
    return subprocess.run([sys.executable, CHECKER, *args], capture_output=True, text=True, timeout=60)


class PlantedIncludeTest(unittest.TestCase):
    # (case, file name, include line, folder kind, refused)
    CASES = [
        ("std, posix, platform and local headers", "module.cpp", "", "agent", False),
        ("compression library in a source", "module.cpp", "#include <zlib.h>", "agent", True),
        ("xml parser quoted in a source", "module.cpp", '#include "expat.h"', "agent", True),
        ("asio in a source", "module.cpp", "#include <boost/asio.hpp>", "agent", True),
        ("indented directive", "module.cpp", "  #  include <libdeflate.h>", "agent", True),
        ("thumbprint digest in a source", "module.cpp", "#include <openssl/evp.h>", "agent", False),
        ("port conversion in a source", "module.cpp", "#include <boost/lexical_cast.hpp>", "agent", False),
        ("OpenSSL type in an agent header", "module.h", "#include <openssl/bio.h>", "agent", True),
        ("port conversion in an agent header", "module.h", "#include <boost/lexical_cast.hpp>", "agent", True),
        ("OpenSSL in a platform header", "module.h", "#include <openssl/ssl.h>", "platform", True),
        ("asio in a platform header", "module.h", "#include <boost/asio/io_context.hpp>", "platform", True),
        ("std in a platform header", "module.h", "#include <memory>", "platform", False),
    ]

    def test_cases(self):
        for case, name, include, kind, refused in self.CASES:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "module.h"), "w") as f:
                    f.write("#pragma once\n#include <string>\n")
                with open(os.path.join(folder, "module.cpp"), "w") as f:
                    f.write(CLEAN_SOURCE)
                with open(os.path.join(folder, name), "a") as f:
                    f.write(include + "\n")
                option = "--agent" if kind == "agent" else "--platform-headers"
                result = run_checker(option, folder)
                self.assertEqual(result.returncode, 1 if refused else 0, result.stdout + result.stderr)
                if refused:
                    header = include.split("include")[1].strip().strip('<>"')
                    self.assertIn(f"{name}:", result.stdout)
                    self.assertIn(header, result.stdout)

    def test_real_agent_with_planted_include_fails(self):
        # The tree as it is passes; the same tree with one extra include fails
        # and names the file and line.
        self.assertEqual(run_checker("--agent", AGENT_DIR).returncode, 0)
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "orx")
            shutil.copytree(AGENT_DIR, copy)
            target = os.path.join(copy, "orxServer.cpp")
            with open(target) as f:
                lines = f.read().splitlines()
            lines.insert(1, "#include <boost/asio/ip/tcp.hpp>")
            with open(target, "w") as f:
                f.write("\n".join(lines) + "\n")
            result = run_checker("--agent", copy)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("orxServer.cpp:2: #include boost/asio/ip/tcp.hpp", result.stdout)

    def test_real_platform_headers_pass(self):
        self.assertEqual(run_checker("--platform-headers", PLATFORM_HEADER_DIR).returncode, 0)

    def test_missing_folder_is_an_error_not_a_pass(self):
        self.assertEqual(run_checker("--agent", "/nonexistent/orx").returncode, 2)


if __name__ == "__main__":
    AGENT_DIR, PLATFORM_HEADER_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
