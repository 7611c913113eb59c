<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
 <context>
  <name>Localizable</name>
  <message>
   <source>Success.</source>
   <translation>Erfolgreich.</translation>
  </message>
  <message>
   <source>The authorization reference is invalid.</source>
   <translation>Die Autorisierungsreferenz ist ungültig.</translation>
  </message>
  <message>
   <source>The returned authorization is invalid.</source>
   <translation>Die erhaltene Autorisierung ist ungültig.</translation>
  </message>
  <message>
   <source>The authorization was denied.</source>
   <translation>Die Autorisierung wurde verweigert.</translation>
  </message>
  <message>
   <source>The authorization was cancelled.</source>
   <translation>Die Autorisierung wurde abgebrochen.</translation>
  </message>
  <message>
   <source>The authorization was denied since no user interaction was possible.</source>
   <translation>Die Autorisierung wurde verweigert, da keine Benutzereingabe möglich war.</translation>
  </message>
  <message>
   <source>The specified program could not be executed.</source>
   <translation>Das angegebene Programm konnte nicht ausgeführt werden.</translation>
  </message>
  <message>
   <source>An invalid status was returned during execution of a privileged tool.</source>
   <translation>Bei der Ausführung eines privilegierten Programms wurde ein ungültiger Status zurückgegeben.</translation>
  </message>
  <message>
   <source>Error: </source>
   <translation>Fehler: </translation>
  </message>
  <message>
   <source>OK</source>
   <translation>OK</translation>
  </message>
 </context>
</TS>
