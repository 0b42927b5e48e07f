/* Package registry: is an application package installed? */
#ifndef VELMORA_PLATFORM_PACKAGE_MANAGER_H
#define VELMORA_PLATFORM_PACKAGE_MANAGER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct package_info_s *package_info_h;

#define PACKAGE_MANAGER_ERROR_NONE 0
#define PACKAGE_MANAGER_ERROR_INVALID_PARAMETER (-22)
#define PACKAGE_MANAGER_ERROR_NO_SUCH_PACKAGE ((int)0xFEEB0071)

int package_info_create(const char *package, package_info_h *package_info);
int package_info_destroy(package_info_h package_info);

#ifdef __cplusplus
}
#endif

#endif
