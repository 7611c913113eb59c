<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
 <context>
  <name>Localizable</name>
  <message>
   <source>Uninstallation done</source>
   <translation>Deinstallation abgeschlossen</translation>
  </message>
  <message>
   <source>ZANVO Antivirus has been successfully uninstalled.</source>
   <translation>ZANVO Antivirus wurde erfolgreich deinstalliert.</translation>
  </message>
  <message>
   <source>Uninstallation Failed</source>
   <translation>Deinstallation fehlgeschlagen</translation>
  </message>
  <message>
   <source>Uninstallation failed</source>
   <translation>Deinstallation fehlgeschlagen</translation>
  </message>
  <message>
   <source>ZANVO Antivirus is not installed.</source>
   <translation>ZANVO Antivirus ist nicht installiert.</translation>
  </message>
 </context>
 <context>
  <name>MainWindow</name>
  <message>
   <source>Uninstall ZANVO Antivirus</source>
   <translation>ZANVO Antivirus deinstallieren</translation>
  </message>
  <message>
   <source>&lt;b&gt;Uninstall ZANVO Antivirus&lt;/b&gt;</source>
   <translation>&lt;b&gt;ZANVO Antivirus deinstallieren&lt;/b&gt;</translation>
  </message>
  <message>
   <source>ZANVO Antivirus will be removed from this computer. Administrator rights are needed.</source>
   <translation>ZANVO Antivirus wird von diesem Computer entfernt. Dazu sind Administratorrechte nötig.</translation>
  </message>
  <message>
   <source>Delete the remaining program files</source>
   <translation>Verbleibende Programmdateien löschen</translation>
  </message>
  <message>
   <source>Delete the quarantine</source>
   <translation>Quarantäne löschen</translation>
  </message>
  <message>
   <source>Cancel</source>
   <translation>Abbrechen</translation>
  </message>
  <message>
   <source>Uninstall</source>
   <translation>Deinstallieren</translation>
  </message>
 </context>
</TS>
