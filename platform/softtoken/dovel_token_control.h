/* Test control of the soft GOST token libraries (qvpkcs11.so, rtPKCS11ZMR.so).
 *
 * Each library exports one extra function, dovelTokenControl, that hands out a
 * table of control functions. Look it up with dlsym on the library handle that
 * the code under test also uses (dlopen of the same path gives the same
 * instance), so that control and PKCS#11 calls act on the same state.
 *
 * Slots are numbered by their CK_SLOT_ID, which is the slot's index counted
 * from 0. Token state (objects, PINs, retry counters) and the slot layout live
 * in the library's own state directory, $DOVEL_TOKEN_DIR/<library name>/
 * (default $HOME/.dovel/token/<library name>/), read when the library is
 * initialised. Call counts live only in memory, one set per process.
 *
 * Armed controls (failCall, twinKeyPairs, otherKeySignatures) are kept in the state directory too,
 * each with the process that armed it, so that a program started afterwards
 * meets them: a process reads them when it initialises the library, and reads
 * them again on each call while it knows of any. They are used up by the calls
 * of every process that uses the directory, and they end with the process that
 * armed them: once it has exited, no process meets them any more (a test that
 * dies leaves nothing armed). While nothing is armed a call reads no file.
 *
 * Every function returns CKR_OK or a PKCS#11 error code
 * (CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT, ...).
 * The functions may be called whether or not C_Initialize has run.
 */
#ifndef DOVEL_TOKEN_CONTROL_H
#define DOVEL_TOKEN_CONTROL_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOVEL_TOKEN_CONTROL_NAME "dovelTokenControl"
#define DOVEL_TOKEN_CONTROL_VERSION 3UL
#define DOVEL_TOKEN_MAX_SLOTS 16UL
/* Retry counters of a freshly set PIN; a PIN is locked when its counter reaches 0. */
#define DOVEL_TOKEN_PIN_TRIES 10UL

typedef struct DovelTokenControl {
  CK_ULONG version; /* DOVEL_TOKEN_CONTROL_VERSION */

  /* Slot layout: `count` slots (1 to DOVEL_TOKEN_MAX_SLOTS); bit i of `present`
   * set means slot i holds a token. A token put in a slot for the first time
   * is not initialised (C_InitToken or initToken below does that); a token taken
   * out keeps its contents for when it is put back. Persisted.
   * Default layout: 1 slot, holding a token. */
  CK_RV (*setSlots)(CK_ULONG count, CK_ULONG present);

  /* Initialises the token in `slot` as C_InitToken + C_InitPIN would, without
   * any login: label (at most 32 bytes), SO PIN and user PIN as zero-terminated
   * UTF-8; every object on it is destroyed, both retry counters are full. */
  CK_RV (*initToken)(CK_SLOT_ID slot, const char* label, const char* soPin, const char* userPin);

  /* Sets or reads the retry counter of the user's (CKU_USER) or the SO's
   * (CKU_SO) PIN. Setting 0 locks the PIN. Persisted. */
  CK_RV (*setPinTries)(CK_SLOT_ID slot, CK_USER_TYPE user, CK_ULONG triesLeft);
  CK_RV (*getPinTries)(CK_SLOT_ID slot, CK_USER_TYPE user, CK_ULONG* triesLeft);

  /* Arms a failure: the `nth` call (1 = the next one) from now of the function
   * named `function` returns `rv` and does nothing else. Names are those the
   * library exports or lists: "C_Initialize" ... "C_WaitForSlotEvent" and this
   * library's extension names ("pkcs7Sign", "C_EX_PKCS7Sign", ...). Several
   * failures may be armed at once, also for the same function. Calls in other
   * processes that use the state directory count too (see above).
   * Unknown name or nth 0: CKR_ARGUMENTS_BAD; the state directory cannot be
   * written: CKR_DEVICE_ERROR. */
  CK_RV (*failCall)(const char* function, CK_ULONG nth, CK_RV rv);

  /* Number of calls of `function` since the library was loaded or reset,
   * failed ones included. */
  CK_RV (*callCount)(const char* function, CK_ULONG* count);

  /* Number of sessions open now, over all slots (0 when not initialised). */
  CK_RV (*openSessionCount)(CK_ULONG* count);

  /* Forgets armed failures and armed twins (below), whichever process armed
   * them, and this process's call counts, and restores the default slot layout.
   * Token contents stay. */
  CK_RV (*reset)(void);

  /* Arms twins: each of the next `count` key pairs that C_GenerateKeyPair
   * stores gets a twin, a second key pair made from the same templates (so
   * with the same CKA_ID) and stored right after it, as when another program
   * makes a pair under that id at the same moment.  0 disarms. Armed as
   * failures are: it reaches other processes and ends with this one. */
  CK_RV (*twinKeyPairs)(CK_ULONG count);
  /* Arms other-key signatures: each of the next `count` PKCS#7 signatures
   * that the extension makes comes back with CKR_OK but signed by another
   * private key under the certificate's id (one whose signature the
   * certificate does not verify), over the same signed attributes, as from a
   * library that signs with the wrong key of the id. A signature with no
   * such key under the id is left as it is. 0 disarms. Armed as failures
   * are: it reaches other processes and ends with this one. */
  CK_RV (*otherKeySignatures)(CK_ULONG count);
} DovelTokenControl;

typedef CK_RV (*DovelTokenControlFunction)(DovelTokenControl** table);

/* Stores the address of the library's static control table in *table. */
CK_RV dovelTokenControl(DovelTokenControl** table);

#ifdef __cplusplus
}
#endif

#endif /* DOVEL_TOKEN_CONTROL_H */
