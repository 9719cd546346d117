#include "app/proxy_settings_form.h"

#include <utility>

#include "support/deployment_values.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud {

std::wstring proxyHelpAddress() {
    return utf8ToWide(deploymentValue(DeploymentField::ProxyHelpAddress));
}

ProxySettingsForm::ProxySettingsForm() {
    init();
}

void ProxySettingsForm::init() {
    // loadProxySettings keeps what it is given when the file does not hold both keys, so start
    // from the defaults rather than from whatever a previous opening left.
    settings_ = ProxySettings{};
    loadProxySettings(settings_);
    result_ = ProxyFormResult::Open;
}

void ProxySettingsForm::clickCheckBox(bool ticked) {
    if (!open()) {
        return;
    }
    settings_.enabled = ticked;
    save();
}

void ProxySettingsForm::changeText(std::wstring text) {
    if (!open()) {
        return;
    }
    settings_.proxy = std::move(text);
    // Someone typing a proxy means to use it; the box follows without a save, so that Cancel
    // still leaves the file as it was.
    settings_.enabled = true;
}

void ProxySettingsForm::ok() {
    if (!open()) {
        return;
    }
    save();
    result_ = ProxyFormResult::Ok;
}

void ProxySettingsForm::cancel() {
    if (open()) {
        result_ = ProxyFormResult::Cancel;
    }
}

void ProxySettingsForm::save() const {
    saveProxySettings(settings_.enabled, settings_.proxy);
}

}  // namespace quorin::common::cloud
