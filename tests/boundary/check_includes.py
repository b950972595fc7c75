#!/usr/bin/env python3
"""Fails when agent code reaches a third-party library around the platform.

The agent (apps/orx) calls only the platform interface, the C++ standard
library and the C/POSIX system interface. Two exceptions are the agent's own
calls: OpenSSL for the client-certificate thumbprint and boost::lexical_cast,
and those only in sources: agent headers include no third-party header at
all. The platform's public headers (platform/include/brindle) are reachable
from every agent module, so they include nothing third-party either.

Linking cannot enforce this: the system include folders make every installed
header reachable. So the includes themselves are checked.

    check_includes.py --agent DIR [--agent DIR ...] [--platform-headers DIR ...]

Prints one line per offending include and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

# C++ standard library headers (C++20 and the C compatibility headers).
CXX_HEADERS = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare
complex concepts condition_variable coroutine deque exception execution expected
filesystem format forward_list fstream functional future initializer_list
iomanip ios iosfwd iostream istream iterator latch limits list locale map
memory memory_resource mutex new numbers numeric optional ostream queue random
ranges ratio regex scoped_allocator semaphore set shared_mutex source_location
span sstream stack stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp
csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
cwctype
""".split())

# C and POSIX system headers, and the Linux system-call headers of the C
# library.
SYSTEM_HEADERS = set("""
aio.h arpa/inet.h assert.h complex.h cpio.h ctype.h dirent.h dlfcn.h errno.h
fcntl.h fenv.h float.h fmtmsg.h fnmatch.h ftw.h glob.h grp.h iconv.h
inttypes.h iso646.h langinfo.h libgen.h limits.h locale.h math.h monetary.h
mqueue.h ndbm.h net/if.h netdb.h netinet/in.h netinet/tcp.h nl_types.h poll.h
pthread.h pwd.h regex.h sched.h search.h semaphore.h setjmp.h signal.h
spawn.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h
stdlib.h stdnoreturn.h string.h strings.h sys/epoll.h sys/eventfd.h
sys/file.h sys/ioctl.h sys/ipc.h sys/mman.h sys/msg.h sys/prctl.h
sys/resource.h sys/select.h sys/sem.h sys/shm.h sys/socket.h sys/stat.h
sys/statvfs.h sys/syscall.h sys/time.h sys/times.h sys/types.h sys/uio.h
sys/un.h sys/utsname.h sys/wait.h syslog.h tar.h termios.h tgmath.h
threads.h time.h uchar.h ulimit.h unistd.h utime.h utmpx.h wchar.h
wctype.h wordexp.h
""".split())

# What agent sources (never headers) may include besides the above.
AGENT_SOURCE_THIRD_PARTY = (re.compile(r"openssl/[a-z0-9_]+\.h"), re.compile(r"boost/lexical_cast\.hpp"))

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")


def is_system(name):
    return name in CXX_HEADERS or name in SYSTEM_HEADERS


def check_file(path, local_names, allow_third_party):
    """Yields (line number, header, reason) for each include not allowed."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, name = match.groups()
            if name.startswith("brindle/") or is_system(name):
                continue
            if quote == '"' and name in local_names:
                continue
            if allow_third_party and any(p.fullmatch(name) for p in AGENT_SOURCE_THIRD_PARTY):
                continue
            if any(p.fullmatch(name) for p in AGENT_SOURCE_THIRD_PARTY):
                reason = "only agent sources may include this, never a header"
            else:
                reason = "third-party header outside the platform"
            yield number, name, reason


def check_folder(folder, agent):
    problems = []
    names = sorted(n for n in os.listdir(folder) if n.endswith(SOURCE_SUFFIXES))
    local = set(names)
    for name in names:
        path = os.path.join(folder, name)
        source = not name.endswith((".h", ".hpp"))
        for number, header, reason in check_file(path, local, agent and source):
            problems.append(f"{path}:{number}: #include {header}: {reason}")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", action="append", default=[], help="folder of agent modules")
    parser.add_argument("--platform-headers", action="append", default=[], help="folder of public platform headers")
    args = parser.parse_args(argv)
    if not args.agent and not args.platform_headers:
        parser.error("nothing to check")
    problems = []
    checked = 0
    for folder in args.agent + args.platform_headers:
        if not os.path.isdir(folder):
            print(f"check_includes: no folder {folder}", file=sys.stderr)
            return 2
    for folder in args.agent:
        problems += check_folder(folder, agent=True)
        checked += 1
    for folder in args.platform_headers:
        problems += check_folder(folder, agent=False)
        checked += 1
    for line in problems:
        print(line)
    if problems:
        print(f"check_includes: {len(problems)} include(s) cross the platform boundary", file=sys.stderr)
        return 1
    print(f"check_includes: {checked} folder(s) clean")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
