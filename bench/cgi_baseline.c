/* The baseline of the whole-request benchmarks: the least a CGI program can
 * do (print a header and one line). Its time is the cost of starting a
 * process, which no CGI program can go below. */
#include <stdio.h>

int main(void) {
  fputs("Content-Type: text/plain\r\n\r\nok\n", stdout);
  return 0;
}
