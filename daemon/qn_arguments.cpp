#include "daemon/qn_arguments.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include "collection/qn_os.h"
#include "daemon/qn_collector.h"
#include "foundation/qn_utils.h"

const char* help_msg =
    "usage: varnikd -a | -b | -h | -i pid | -p | -t | -V | -x type \n"
    "  -a:      attach to all procs\n"
    "  -b:      collect diagnostic information\n"
    "  -e       dynamically enable intercept library in a single pid\n"
    "  -f       dynamically disable intercept library in a single pid\n"
    "  -h:      provide this help message\n"
    "  -i:      attach to single pid\n"
    "  -l:      disable preload of intercept library\n"
    "  -p:      prints the pid of the currently running varnikd process and exits\n"
    "  -t:      quick test of installed agent.  returns 0 for success, 1 for failure \n"
    "  -V:      version message\n"
    "  -x type: xml dump, were type is\n"
    "           system - dump a system file to stdout\n"
    "           process - dump a process file to stdout\n"
    "           shmem - dump a shared memory file to stdout\n"
    "\n"
    "usage: varnikd [ -D -d[N] -n -q -r -v -l] \n"
    "  -D:      run in foreground; do not daemonize\n"
    "  -d[N]:   debug mode where N is debug level, implies -D\n"
    "  -n:      do not inject into currently running processes\n"
    "  -q:      quiet (no output to stdout/stderr), implies -D\n"
    "  -v:      verbose\n"
    "  -u:      uninstall preload of intercept library and exit\n"
    "  --datadir=\"/absolute/directory/pathA\"\n"
    "  --logdir=\"/absolute/directory/pathB\"\n"
    "  --libdir=\"/absolute/directory/pathC\"\n"
    "  --piddir=\"/absolute/directory/pathD\"\n";

namespace {

constexpr const char* kShortOptions = "+ab::c:d::De:f:g:hi:npqtvluVx:";
constexpr const char* kOneShotLetters = "abcghieptVx";
constexpr const char* kInstalledBinary = "/opt/varnik/usr/bin/varnikd";

const option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},          {"diag", optional_argument, nullptr, 'b'},
    {"container", required_argument, nullptr, 'c'}, {"debug", no_argument, nullptr, 'd'},
    {"library_off", no_argument, nullptr, 'e'},  {"library_on", no_argument, nullptr, 'f'},
    {"nodaemon", no_argument, nullptr, 'D'},     {"help", no_argument, nullptr, 'h'},
    {"install", no_argument, nullptr, 'i'},      {"noinject", no_argument, nullptr, 'n'},
    {"pid", no_argument, nullptr, 'p'},          {"quiet", no_argument, nullptr, 'q'},
    {"test", no_argument, nullptr, 't'},         {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},      {"xml_dump", no_argument, nullptr, 'x'},
    {"datadir", required_argument, nullptr, '1'}, {"logdir", required_argument, nullptr, '2'},
    {"libdir", required_argument, nullptr, '3'}, {"piddir", required_argument, nullptr, '4'},
    {"no-lib", no_argument, nullptr, 'l'},       {"del-lib", no_argument, nullptr, 'u'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void refuse(const char* fmt, const char* text) {
    fprintf(stderr, fmt, text);
    exit(1);
}

[[noreturn]] void refuse_letter(const char* fmt, int letter) {
    fprintf(stderr, fmt, letter);
    exit(1);
}

void set_defaults(arguments* out) {
    memset(out, 0, sizeof *out);
    qn_copy_text(out->datadir, "/opt/varnik/data");
    qn_copy_text(out->logdir, "/var/log");
    qn_copy_text(out->libdir, "/usr/share/varnik");
    qn_copy_text(out->piddir, "/var/run/varnik");
    if (access(kInstalledBinary, F_OK) == 0) {
        qn_copy_text(out->install_root, "/opt/varnik");
        qn_copy_text(out->libdir, "/opt/varnik/usr/share/varnik");
    }
    out->preload_allowed = 1;
}

// Letters past the room of option_letters still count but are not recorded.
void record_letter(arguments* out, int letter) {
    const size_t used = strlen(out->option_letters);
    if (used + 1 < sizeof out->option_letters) out->option_letters[used] = static_cast<char>(letter);
    out->option_count++;
}

// The long forms --xml_dump, --library_off and --library_on carry no value.
void set_dump_flags(arguments* out, const char* value) {
    const char* v = value ? value : "";
    out->xml_dump_shmem = strcasecmp(v, "shmem") == 0;
    out->xml_dump_system = strcasecmp(v, "system") == 0;
    out->xml_dump_process = strcasecmp(v, "process") == 0;
    if (!out->xml_dump_shmem && !out->xml_dump_system && !out->xml_dump_process)
        refuse("%s is an invalid argument value for -x.  Expected 'system' or 'process'.\n", v);
}

void apply_option(int letter, int argc, char** argv, arguments* out) {
    switch (letter) {
    case '1': qn_copy_text(out->datadir, optarg); break;
    case '2': qn_copy_text(out->logdir, optarg); break;
    case '3': qn_copy_text(out->libdir, optarg); break;
    case '4': qn_copy_text(out->piddir, optarg); break;
    case '?':
        fprintf(stderr, "%s %s\n", argv[0], argc > 1 ? argv[1] : "");
        exit(1);
    case 'V':
        agent_utils::qn_print_version(stdout);
        exit(0);
    case 'b': qn_copy_text(out->diag, optarg ? optarg : "./qn-diag"); break;
    case 'c': qn_copy_text(out->container, optarg); break;
    case 'd': out->debug_level = optarg ? atoi(optarg) : 1; break;
    case 'e':
    case 'f': out->target_pid = optarg ? atoi(optarg) : 0; break;
    case 'g': refuse_letter("%c is only a valid argument on 64-bit linux.\n", letter);
    case 'h':
        printf("%s", help_msg);
        exit(1);
    case 'i': refuse_letter("%c is not a valid argument on Solaris. \n", letter);
    case 'x': set_dump_flags(out, optarg); break;
    default: break;
    }
}

void check_one_shot_conflict(const arguments* out) {
    const char* first = strpbrk(out->option_letters, kOneShotLetters);
    if (!first) return;
    const char* second = strpbrk(first + 1, kOneShotLetters);
    if (!second) return;
    fprintf(stderr, "Invalid set of options. '%c' can not appear with '%c'.\n", *first, *second);
    exit(1);
}

}  // namespace

int read_arguments(int argc, char** argv, arguments* out) {
    set_defaults(out);
    opterr = 0;
    int letter;
    while ((letter = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        record_letter(out, letter);
        apply_option(letter, argc, argv, out);
    }
    check_one_shot_conflict(out);
    return argc;
}
