#include "platform/windows/desktop_notice_script.h"

#include "core/text.h"

namespace vk {

std::string powerShellSingleQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8(text, i);
    const std::string_view piece = text.substr(i, step.length);
    out.append(piece);
    if (step.valid && (step.cp == U'\'' || (step.cp >= 0x2018 && step.cp <= 0x201B))) out.append(piece);
    i += step.length;
  }
  return out;
}

std::string balloonScript(std::string_view text) {
  // Under AppLocker, App Control or Smart App Control PowerShell may run in
  // ConstrainedLanguage, where Add-Type and the tray icon are refused: the
  // notice then is the system's own message box, where the edition has one.
  // PowerShell 5.1 hands a native program its double quotes unescaped.
  std::string plain;
  for (const char c : text) {
    if (c == '"')
      plain += "\u201D";
    else
      plain += c;
  }
  return "if($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage'){"
         "try{msg.exe $env:USERNAME /TIME:8 'Velkaro: " +
         powerShellSingleQuoted(plain) +
         "'}catch{};exit}\n"
         "Add-Type -AssemblyName System.Windows.Forms,System.Drawing\n"
         "$n=New-Object System.Windows.Forms.NotifyIcon\n"
         "$n.Icon=[System.Drawing.SystemIcons]::Information;$n.Visible=$true\n"
         "$n.ShowBalloonTip(5000,'Velkaro','" +
         powerShellSingleQuoted(text) +
         "','Info')\n"
         "Start-Sleep -Seconds 6;$n.Dispose()";
}

std::vector<std::string> balloonArguments(std::string_view text) {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", balloonScript(text)};
}

}  // namespace vk
