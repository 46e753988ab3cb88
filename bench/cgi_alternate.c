/* cgi-alternate: compares the cost of CGI requests by running them in turn.
 *
 *   cgi-alternate [-n RUNS] [-r ROUNDS] LABEL=PROGRAM[?QUERY] ...
 *
 * Each round runs every case RUNS times (default 100), in the order given,
 * for ROUNDS rounds (default 20), so that a slow spell of a shared machine
 * weighs on all cases alike. A case runs PROGRAM with the caller's
 * environment (the CGI variables and the session cookie are the caller's
 * to set) and QUERY_STRING set to QUERY (unset without "?"); its output
 * goes to /dev/null. Reported per request: wall time, and CPU time (user
 * and system, of the request's process alone), each also as the difference
 * to the first case and as a ratio to it. Small differences (a few
 * microseconds) need many rounds: the machine's own variation is larger. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCases = 32 };

struct Case {
  const char* label;
  const char* program;
  const char* query; /* NULL: QUERY_STRING unset */
  double wall_us;
  double cpu_us;
};

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double children_cpu_us(void) {
  struct rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  return (double)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + (double)(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

static int usage(void) {
  fputs("usage: cgi-alternate [-n RUNS] [-r ROUNDS] LABEL=PROGRAM[?QUERY] ...\n", stderr);
  return 2;
}

static long positive(const char* text) {
  char* end = NULL;
  const long v = strtol(text, &end, 10);
  return (end != text && *end == '\0' && v > 0 && v <= 1000000) ? v : -1;
}

int main(int argc, char** argv) {
  long runs = 100;
  long rounds = 20;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) return usage();
    const long v = positive(argv[i + 1]);
    if (v < 0) return usage();
    if (strcmp(argv[i], "-n") == 0) runs = v;
    else if (strcmp(argv[i], "-r") == 0) rounds = v;
    else return usage();
  }
  struct Case cases[kMaxCases];
  int count = 0;
  for (; i < argc; ++i) {
    if (count == kMaxCases) return usage();
    char* arg = argv[i];
    char* eq = strchr(arg, '=');
    if (eq == NULL || eq == arg || eq[1] == '\0') return usage();
    *eq = '\0';
    char* question = strchr(eq + 1, '?');
    if (question != NULL) *question = '\0';
    cases[count++] = (struct Case){arg, eq + 1, question ? question + 1 : NULL, 0, 0};
  }
  if (count == 0) return usage();
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0) return 1;

  for (long round = 0; round < rounds; ++round) {
    for (int c = 0; c < count; ++c) {
      if (cases[c].query) setenv("QUERY_STRING", cases[c].query, 1);
      else unsetenv("QUERY_STRING");
      const double cpu0 = children_cpu_us();
      const double wall0 = now_us();
      for (long k = 0; k < runs; ++k) {
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
          dup2(devnull, STDOUT_FILENO);
          execl(cases[c].program, cases[c].program, (char*)NULL);
          _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) < 0) return 1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
          fprintf(stderr, "cgi-alternate: %s did not run to its end\n", cases[c].program);
          return 1;
        }
      }
      cases[c].wall_us += now_us() - wall0;
      cases[c].cpu_us += children_cpu_us() - cpu0;
    }
  }
  const double n = (double)runs * (double)rounds;
  printf("%-20s %10s %9s %7s %10s %9s %7s\n", "case", "wall us", "+first", "ratio", "CPU us", "+first", "ratio");
  for (int c = 0; c < count; ++c) {
    printf("%-20s %10.1f %+9.1f %7.3f %10.1f %+9.1f %7.3f\n", cases[c].label, cases[c].wall_us / n,
           (cases[c].wall_us - cases[0].wall_us) / n, cases[c].wall_us / cases[0].wall_us, cases[c].cpu_us / n,
           (cases[c].cpu_us - cases[0].cpu_us) / n, cases[c].cpu_us / cases[0].cpu_us);
  }
  return 0;
}
