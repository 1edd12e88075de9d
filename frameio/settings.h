// File naming of a file set, the general settings read from the configuration
// file, and the process-wide flags shared by the whole program.
#ifndef KBN_SETTINGS_H
#define KBN_SETTINGS_H

// File names of the chosen set (at most 79 characters of path).
// Set by the start-up and the file-set naming below; read by the
// configuration, output and checkpoint code.
extern char INI_FILE[80];   // configuration file
extern char RESFILE[80];    // results file
extern char LOGFILE[80];    // log file

// General settings (readIniFiles).
// Set once per run by readIniFiles (the menus change some); read by the
// loops (output cadence, ErrorCheck, DiskWriteTime), the checkpoint code
// (TwoBackupFiles), the timers (CumulativeTiming) and the main loop
// (Priority, Affinity). The "kept, unused" ones are read by nobody.
extern int PRECISION;             // PercentPrecision, 0..6
extern long ITER_OUTPUT;          // OutputIterations, >= 1
extern long ITER_OUTPUT_RES;      // ResultsFileIterations, >= 1000
extern long DISK_WRITE_TIME;      // DiskWriteTime, minutes
extern int TWO_BACKUP_FILES;      // TwoBackupFiles
extern int RUN_ON_BATTERY;        // RunOnBattery (kept, unused)
extern int ERRCHK;                // ErrorCheck, 0 or 1
extern int PRIORITY;              // Priority
extern int CPU_AFFINITY;          // last number of Affinity; 99 = not set
extern unsigned int CPU_MASK;     // taskset mask built from Affinity
extern int HIDE_ICON;             // HideIcon (kept, unused)
extern int TRAY_ICON;             // TrayIcon (kept, unused)
extern int CUMULATIVE_TIMING;     // CumulativeTiming

// Process-wide flags and values (one program thread; the signal handlers
// store the two stop flags).
// THREAD_STOP: set by the signal handler, the menus and a loop that gives
// up; read by the loops, the factoring and the main loop. THREAD_KILL: set
// by the signal handler, read by the menus. VERBOSE, MENUING, NO_GUI,
// PROCESSFILE, SINGLETEST, divisors, exponent2 and the load values: set by
// the start-up from the command line; read by the output, the run wrapper
// and the data-line readers. quotient: set by the start-up (-q) and the main
// loop per line, and by the PRP entry; read by the PRP and Frobenius loops.
// s_FFTLEN: set by the start-up and the checkpoint code, read and cleared by
// the FFT set-up.
extern volatile int THREAD_STOP;  // stop request; whoever honours it clears it
extern volatile int THREAD_KILL;  // SIGTERM seen
extern int VERBOSE;               // -d: echo output to the screen
extern int MENUING;               // -m: console menus, also echo to the screen
extern int NO_GUI;                // 1 (start) = no console, cleared by -d and -m
extern int PROCESSFILE;           // an input file was named on the command line
extern int SINGLETEST;            // -q
extern int quotient;              // number divided by the known factors in divisors
extern char divisors[300];        // divisor text after ")/"
extern char exponent2[300];       // second exponent of the -q difference form
extern int s_FFTLEN;              // one-shot FFT length requested by a checkpoint
extern double HI_LOAD, LO_LOAD;   // MaxLoad, MinLoad
extern long LOAD_CHECK_TIME;      // PauseTime, seconds

// Main-loop setting that the output needs (configuration key Verbose); set
// by readIniFiles and the main loop, read by the output and the loops.
extern int verbose;

// Set when the run could not do all it was asked (a file that cannot be
// read or written, the candidate of -q refused); the exit status says so.
extern int RUN_FAILED;
// Candidates refused while their test ran (CandidateRefused).
extern unsigned long CANDIDATES_REFUSED;

// Refusal of the candidate under test. A library failure that only this
// candidate meets (a number beyond the library's limits, no FFT length that
// holds its products) refuses the candidate and the run goes on with the
// next one; outside a candidate the process ends as before.
struct CandidateRefused {
    char reason[240];
};
extern int CANDIDATE_GUARD;  // > 0 while a candidate is being tested
// Throws CandidateRefused with the reason when CANDIDATE_GUARD is set, else
// returns (the caller then ends the process in its own way).
void refuseCandidateIfGuarded(const char *reason);

// A numeric setting of INI_FILE read with its range: a value outside lo..hi
// is reported (once for each key and value) and the nearest bound is used.
long IniGetRangedInt(const char *key, long dflt, long lo, long hi);
// The same for a real setting read from its first width characters; a text
// that is no number in the range (also nan) is reported and dflt used, a
// number outside the range is taken to the nearest bound.
double IniGetRangedReal(const char *key, const char *dflt, unsigned width, double lo, double hi);

// Names INI_FILE, RESFILE and LOGFILE of set (< 0: the unnumbered files) and
// applies WorkingDir, "results.txt", "prime.log" and "prime.ini".
void nameIniFiles(int set);
// Reads the general settings above from INI_FILE.
void readIniFiles(void);

#endif
