<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
 <context>
  <name>Localizable</name>
  <message>
   <source>Upgrade completed successfully</source>
   <translation>Aktualisierung erfolgreich abgeschlossen</translation>
  </message>
  <message>
   <source>The ZANVO product has been successfully upgraded.</source>
   <translation>Das ZANVO-Produkt wurde erfolgreich aktualisiert.</translation>
  </message>
  <message>
   <source>Upgrade failed</source>
   <translation>Aktualisierung fehlgeschlagen</translation>
  </message>
 </context>
 <context>
  <name>MainWindow</name>
  <message>
   <source>ZANVO Update</source>
   <translation>ZANVO-Aktualisierung</translation>
  </message>
  <message>
   <source>&lt;b&gt;A new version of the ZANVO product is ready&lt;/b&gt;</source>
   <translation>&lt;b&gt;Eine neue Version des ZANVO-Produkts ist bereit&lt;/b&gt;</translation>
  </message>
  <message>
   <source>Click Update to install it now. Administrator rights are needed.</source>
   <translation>Klicken Sie auf „Aktualisieren“, um sie jetzt zu installieren. Dazu sind Administratorrechte nötig.</translation>
  </message>
  <message>
   <source>Cancel</source>
   <translation>Abbrechen</translation>
  </message>
  <message>
   <source>Update</source>
   <translation>Aktualisieren</translation>
  </message>
 </context>
</TS>
