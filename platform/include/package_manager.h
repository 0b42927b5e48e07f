/**
 * @file package_manager.h
 * @brief The package registry: is an application package installed?
 *
 * A package is installed when `<id>.package` exists in the packages folder
 * (VELMORA_PACKAGES_DIR, else `<prefix>/share/velmora/packages`).
 */
#ifndef VELMORA_PLATFORM_PACKAGE_MANAGER_H
#define VELMORA_PLATFORM_PACKAGE_MANAGER_H

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Information on one installed package. */
typedef struct package_info_s *package_info_h;

/** @brief Success. */
#define PACKAGE_MANAGER_ERROR_NONE 0
/** @brief A NULL or malformed argument. */
#define PACKAGE_MANAGER_ERROR_INVALID_PARAMETER (-22)
/** @brief The package is not installed. */
#define PACKAGE_MANAGER_ERROR_NO_SUCH_PACKAGE ((int)0xFEEB0071)

/**
 * @brief Looks a package up.
 * @param package the package (app) id
 * @param[out] package_info the information, which the caller frees with package_info_destroy()
 * @return #PACKAGE_MANAGER_ERROR_NONE; #PACKAGE_MANAGER_ERROR_NO_SUCH_PACKAGE;
 *         #PACKAGE_MANAGER_ERROR_INVALID_PARAMETER
 */
int package_info_create(const char *package, package_info_h *package_info);
/**
 * @brief Frees package information.
 * @param package_info the information; invalid after this returns
 * @return #PACKAGE_MANAGER_ERROR_NONE; #PACKAGE_MANAGER_ERROR_INVALID_PARAMETER
 */
int package_info_destroy(package_info_h package_info);

#ifdef __cplusplus
}
#endif

#endif
