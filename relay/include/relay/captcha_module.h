/* The interface between the captcha binding and a captcha module.
 *
 * A module is a shared library "libqmxcapt_<type>.so" in
 * /webmail/captcha/lib that exports the 16 entry points below with C
 * linkage. The caller owns a 352-byte context block for one operation; the
 * binding uses its head (ready marker, module handle, entry points) and the
 * module keeps whatever it needs in the rest (`module_part`). The module
 * receives the block in every call except CM_GetModuleType.
 * docs/captcha.md describes each entry point.
 */
#ifndef RELAY_CAPTCHA_MODULE_H
#define RELAY_CAPTCHA_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The settings record passed to CM_Init. Directories are absolute paths on
 * the host (the binding has already resolved "/webmail/..." paths). */
typedef struct CaptchaSettings {
  char question_type[16];   /* default "tbi"; names the module file */
  int question_level;       /* default 3 */
  int pool_enabled;         /* default 0 */
  int question_timeout;     /* seconds; default 1200 */
  char answer_dir[512];     /* default "/webmail/tmp" */
  char pool_dir[512];       /* default "/webmail/captcha/pool" */
} CaptchaSettings;

typedef struct CaptchaContext CaptchaContext;
typedef struct CaptchaQuiz CaptchaQuiz; /* a question, owned by the module */

typedef int (*CM_Init_fn)(CaptchaContext* ctx, const char* service,
                          const CaptchaSettings* settings, int flags);
typedef int (*CM_Release_fn)(CaptchaContext* ctx);
typedef int (*CMQ_NewQuiz_fn)(CaptchaContext* ctx, int flags, CaptchaQuiz** quiz);
typedef int (*CMQ_FreeQuiz_fn)(CaptchaContext* ctx, CaptchaQuiz* quiz);
typedef int (*CM_VerifyAns_fn)(CaptchaContext* ctx, const char* code, const char* answer);
typedef int (*CMQ_LoadQuiz_fn)(CaptchaContext* ctx, const char* code, CaptchaQuiz** quiz);
typedef int (*CMQ_CkhTimeOut_fn)(CaptchaContext* ctx, CaptchaQuiz* quiz);
typedef int (*CM_GenerateQuiz_fn)(CaptchaContext* ctx, char* code, size_t size, int flags);
typedef int (*CMQ_RemoveQuizByPtr_fn)(CaptchaContext* ctx, CaptchaQuiz* quiz);
typedef int (*CM_RemoveQuiz_fn)(CaptchaContext* ctx, const char* code);
typedef int (*CM_GetModuleType_fn)(char* buffer, size_t size);
typedef int (*CMQ_GetQuizNum_fn)(CaptchaContext* ctx, CaptchaQuiz* quiz, char* buffer,
                                 size_t size);
typedef int (*CMQ_GetQuizAns_fn)(CaptchaContext* ctx, CaptchaQuiz* quiz, char* buffer,
                                 size_t size);
typedef int (*CMQ_GetQuizHTML_fn)(CaptchaContext* ctx, CaptchaQuiz* quiz, char* buffer,
                                  size_t size);
typedef int (*CMQ_GetQuizTemplate_fn)(CaptchaContext* ctx, CaptchaQuiz* quiz,
                                      const char* pattern, char* buffer, size_t size);
typedef int (*CMQ_GetQuizByOpt_fn)(CaptchaContext* ctx, const char* code, int option,
                                   char* buffer, size_t size);

/* Options of CMQ_GetQuizByOpt. */
#define CAPT_OPT_TEXT 1 /* the question as plain text */
#define CAPT_OPT_HTML 2 /* the question as HTML-escaped text */

#define CAPT_CONTEXT_SIZE 352
#define CAPT_READY 83

/* The context block. The head is the binding's; `module_part` is the
 * module's and is zero when CM_Init is called. */
struct CaptchaContext {
  int ready;     /* 83 after a successful init, 0 otherwise */
  void* module;  /* the loaded library */
  CM_Init_fn cm_init;
  CM_Release_fn cm_release;
  CMQ_NewQuiz_fn cmq_new_quiz;
  CMQ_FreeQuiz_fn cmq_free_quiz;
  CM_VerifyAns_fn cm_verify_ans;
  CMQ_LoadQuiz_fn cmq_load_quiz;
  CMQ_CkhTimeOut_fn cmq_chk_timeout;
  CM_GenerateQuiz_fn cm_generate_quiz;
  CMQ_RemoveQuizByPtr_fn cmq_remove_quiz_by_ptr;
  CM_RemoveQuiz_fn cm_remove_quiz;
  CM_GetModuleType_fn cm_get_module_type;
  CMQ_GetQuizNum_fn cmq_get_quiz_num;
  CMQ_GetQuizAns_fn cmq_get_quiz_ans;
  CMQ_GetQuizHTML_fn cmq_get_quiz_html;
  CMQ_GetQuizTemplate_fn cmq_get_quiz_template;
  CMQ_GetQuizByOpt_fn cmq_get_quiz_by_opt;
  unsigned char module_part[CAPT_CONTEXT_SIZE - 18 * sizeof(void*)];
};

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>

static_assert(sizeof(void*) == 8, "the context layout is fixed for 64-bit hosts");
static_assert(sizeof(CaptchaContext) == CAPT_CONTEXT_SIZE);
static_assert(offsetof(CaptchaContext, ready) == 0);
static_assert(offsetof(CaptchaContext, module) == 8);
static_assert(offsetof(CaptchaContext, cm_init) == 16);
static_assert(offsetof(CaptchaContext, cmq_get_quiz_by_opt) == 16 + 15 * 8);
static_assert(offsetof(CaptchaContext, module_part) == 16 + 16 * 8);
static_assert(sizeof(CaptchaContext::module_part) == CAPT_CONTEXT_SIZE - 144);
#endif

#endif /* RELAY_CAPTCHA_MODULE_H */
