// Console menus (-m): prompts read from standard input, and the dialogues
// that edit the input data, the preferences and the priority in the
// configuration file.
#ifndef KBN_MENUS_H
#define KBN_MENUS_H

// Characters kept of one answer line; the rest of the line is read and dropped.
#define MENU_ANSWER 80

// What ended main_menu.
#define MENU_CONTINUE 0  // "Test/Continue" chosen: start-up goes on with the tests
#define MENU_KILLED 1    // THREAD_KILL was set
#define MENU_EOF 2       // standard input ended or could not be read

// 1 once standard input has ended or failed; every later read gives an empty
// answer at once. main_menu clears it when it starts; the menus' reads set
// and read it.
extern int menu_input_ended;

// Reads one answer line byte by byte up to a newline, a NUL byte, the end of
// input or a read error; keeps at most MENU_ANSWER characters (and at most
// size - 1) in buf. Returns the number kept. With THREAD_KILL set nothing is
// read and the answer is empty.
int menuReadLine(char *buf, int size);

// "%s (%ld): ": an empty answer keeps *value; otherwise a decimal number
// with min <= number <= max compared as unsigned 64-bit numbers (no bounds
// when both are 0), else the bounds message and the question again.
void askNum(const char *prompt, long *value, long min, long max);
// "%s (%s): " or "%s: " when text is empty: an empty answer keeps text;
// answers longer than maximum characters are refused. text holds at least
// maximum + 1 bytes.
void askStr(const char *prompt, char *text, long maximum);
// "%s (%s): " with "Y" or "N": an empty answer keeps *value, else 1 when the
// answer starts with y or Y.
void askYN(const char *prompt, int *value);
// "\nAccept the answers above? (Y): ": 1 when accepted. Returns 0 without
// asking when THREAD_KILL is set or input has ended.
int askOkCancel(void);
// "\nHit enter to continue: " and one line; nothing when THREAD_KILL is set.
void askContinue(void);

// Helpers of the same family that the dialogues below do not use.
// A number answer, or dflt when the answer is empty or not a number.
long menuGetNumber(long dflt);
// "%s: " asked until a number within the bounds of askNum is given; returns
// 1 with *value set, or 0 when input ended or THREAD_KILL was set.
int askNumNoDflt(const char *prompt, long *value, long min, long max);
// prompt then " (%c): " with the default letter; 1 for yes.
int askYesNo(const char *prompt, char dflt);

// Prints text in lines of at most 75 characters, broken after the last
// blank, comma or full stop; a newline in the text ends a line at once.
void outputLongLine(const char *text);

// The dialogues of the main menu.
void menuInputData(void);
void menuPreferences(void);
void menuPriority(void);
void menuAbout(void);

// The main menu loop. Returns MENU_CONTINUE, MENU_KILLED or MENU_EOF; the
// exit item ends the process with exit code 0.
int main_menu(void);

#endif
