// The OpenXR declarations the XR module compiles against: Debian's Khronos headers (OpenXR 1.0)
// with the Vulkan and timespec platform parts, plus the OpenXR 1.1 version value and the newer
// extension names and structures those headers do not have yet (values as the registry gives them).
#pragma once

#include <time.h>

#include "lib/base/base_types.h"
#include <vulkan/vulkan.h>

#define XR_USE_GRAPHICS_API_VULKAN 1
#define XR_USE_TIMESPEC 1
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#define QX_XR_API_VERSION_1_0 XR_MAKE_VERSION(1, 0, 63)
#define QX_XR_API_VERSION_1_1 XR_MAKE_VERSION(1, 1, 63)

#define QX_XR_EXT_LOCAL_FLOOR_NAME "XR_EXT_local_floor"
#define QX_XR_EXT_HAND_TRACKING_DATA_SOURCE_NAME "XR_EXT_hand_tracking_data_source"
#define QX_XR_EXT_FRAME_SYNTHESIS_NAME "XR_EXT_frame_synthesis"

// LOCAL_FLOOR, core in 1.1 and through XR_EXT_local_floor in 1.0.
#define QX_XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR ((XrReferenceSpaceType)1000426000)

// XR_EXT_hand_tracking_data_source.
#define QX_XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT ((XrStructureType)1000428000)
#define QX_XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT ((XrStructureType)1000428001)
enum QxXrHandTrackingDataSourceEXT : i32 {
  QX_XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT = 1,
  QX_XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT = 2,
};
struct QxXrHandTrackingDataSourceInfoEXT {
  XrStructureType type;
  const void* next;
  uint32_t requestedDataSourceCount;
  QxXrHandTrackingDataSourceEXT* requestedDataSources;
};
struct QxXrHandTrackingDataSourceStateEXT {
  XrStructureType type;
  void* next;
  XrBool32 isActive;
  QxXrHandTrackingDataSourceEXT dataSource;
};
