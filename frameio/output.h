// Screen, results-file and log-file output.
#ifndef KBN_OUTPUT_H
#define KBN_OUTPUT_H

#include <ctime>

// Version text of the log-file stamps.
#define KBN_LOG_VERSION "3.8.9"

// Time of the last stamp decision of the results file and of the log file
// (process-wide, 0 at start).
// Written by the output here, reset by the tests.
extern time_t results_stamp_time;
extern time_t log_stamp_time;
// 1 while results writes fail: the log's error line stands for all of them.
extern int results_failing;

// Prints the text on the screen (only with -d or -m); the print's count or 0.
int OutputStr(const char *text);
// Screen, then the results file unless NoKbnresultFile is set; the results
// write's result, or 0 when NoKbnresultFile is set.
int OutputBoth(const char *text);
// The results file only; 1 when NoKbnresultFile is set, else the results
// write's result (1 written, 0 not).
int writeResults(const char *text);
// The results write: appends the stamp (rule of 300 seconds, with Verbose)
// and the text to RESFILE; 1 when the text was written and the file closed,
// else 0 (an unopenable file sends the text to the log file).
int writeResultsFile(const char *text);
// Screen, then the log file under its size rules.
void LogMsg(const char *text);
// Results file when there is no console (NO_GUI), else the screen.
int OutputSomewhere(const char *text);
// Single-number runs: the outcome of a candidate always reaches the results
// file. Between the two calls the screen and the results file are watched;
// the end writes the last line the screen got to the results file when that
// file took nothing after it (a small factor, a stop, a refusal shown only
// on the screen). NoKbnresultFile still keeps the results file closed.
void outcomeWatchStart(void);
void outcomeWatchEnd(void);
// Blanks the progress line: length - 1 blanks and a carriage return.
void clearline(int length);
// Five-minute wait after a hardware error; 0 when a stop request ended it.
int SleepFive(void);
// Percentage that never shows a value not yet reached with PRECISION decimals.
double trunc_percent(double x);
// Compares texts of decimal digits as numbers.
int digitstrcmp(const char *a, const char *b);

#endif
