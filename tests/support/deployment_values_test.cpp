/*
 * Tests the fixed-width deployment fields: a value is cut at its first fill character, and each
 * field's layout is unique, found again by its field, and has the expected width and fill.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/deployment_values.h"

namespace quorin::common::cloud {
namespace {

TEST(CutAtFill, ValueEndsBeforeTheFirstFillCharacter) {
    const std::tuple<std::string, char, std::string> cases[] = {
        {"AB12CD34EF56" + std::string(20, '%'), '%', "AB12CD34EF56"},
        {std::string(32, '%'), '%', ""},
        {std::string(32, 'X'), '%', std::string(32, 'X')},
        {"https://user@host" + std::string(47, '@'), '@', "https://user"},
        {std::string("admin\0\0\0", 8), '\0', "admin"},
    };
    for (const auto& [field, fill, value] : cases) {
        EXPECT_EQ(cutAtFill(field, fill), value);
    }
}

TEST(DeploymentFields, LayoutsAreDistinctAndMatchTheirRoles) {
    std::set<std::string> markers;
    for (const FieldLayout& layout : deploymentFields()) {
        // The lookup by field must return this very entry, not a copy.
        EXPECT_EQ(&fieldLayout(layout.field), &layout);
        markers.insert(markerText(layout));
    }
    EXPECT_EQ(markers.size(), deploymentFields().size());
    EXPECT_EQ(fieldLayout(DeploymentField::RefId).width, 32u);
    EXPECT_EQ(fieldLayout(DeploymentField::RefId).fill, '%');
    EXPECT_EQ(fieldLayout(DeploymentField::BaseUrl).width, 64u);
    EXPECT_EQ(fieldLayout(DeploymentField::BaseUrl).fill, '@');
    EXPECT_EQ(fieldLayout(DeploymentField::Password).width, 40u);
}

}  // namespace
}  // namespace quorin::common::cloud
