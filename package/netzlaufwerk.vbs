' netzlaufwerk.vbs: writes one line "X:" for every drive letter that is taken.
' Taken are all drives Windows knows (local, removable, optical, network, SUBST) and the
' persistent mappings remembered for the user but not connected now (HKCU\Network\<letter>):
' mapping a share onto such a letter would clash at the next logon.
Option Explicit

Dim fso, shell, drive, taken(25), i, letter, remote

Set fso = CreateObject("Scripting.FileSystemObject")
For Each drive In fso.Drives
  i = Asc(UCase(drive.DriveLetter)) - Asc("A")
  If i >= 0 And i <= 25 Then taken(i) = True
Next

Set shell = CreateObject("WScript.Shell")
For i = 0 To 25
  If Not taken(i) Then
    letter = Chr(Asc("A") + i)
    remote = ""
    On Error Resume Next
    remote = shell.RegRead("HKCU\Network\" & letter & "\RemotePath")
    If Err.Number = 0 Then taken(i) = True
    Err.Clear
    On Error GoTo 0
  End If
Next

For i = 0 To 25
  If taken(i) Then WScript.Echo Chr(Asc("A") + i) & ":"
Next
