// PRP save file of the Gerbicz-checked loop: format, checksum, rotation of
// older saves and backups.
#ifndef KBN_PRPSAVE_H
#define KBN_PRPSAVE_H

#include <cstdint>
#include "primality/gerbicz.h"

#define PRP_SAVE_MAGIC 0x87f2a91bULL
#define PRP_SAVE_VERSION 4
#define NUM_BACKUP_FILES 3
#define NUM_JACOBI_BACKUP_FILES 2
#define SAVE_NO_ROTATION 99

struct write_save_file_state {
    char base_name[80];
    int32_t num_ordinary;  // ordinary saves kept; 99 = no rotation
    int32_t num_special;   // extra saves kept for special saves
    uint64_t special_mask; // bit i: file of index i is a special save
};

// Name of the file of index i of the family (0 = base name) into buf.
void saveFileName(const write_save_file_state *state, int i, char *buf, size_t size);
// Number of file names of the family (base plus backups).
int saveFileCount(const write_save_file_state *state);

void initSaveFileState(write_save_file_state *state, const char *name);
int writeSaveFile(write_save_file_state *state, work_unit *wu, program_state *st);
int readPRPSaveFile(const char *name, work_unit *wu, program_state *st);
void unlinkSaveFiles(write_save_file_state *state);
void setWriteSaveFileSpecial(write_save_file_state *state);

// Number of the last check passed by the last failed read; written by the
// reader here, read by the tests.
extern int prpsave_last_failed_check;
// Count of the FFT numbers found in the last file read (0 when unknown);
// written by the reader here, read by the tests.
extern uint64_t prpsave_last_count;

#endif
