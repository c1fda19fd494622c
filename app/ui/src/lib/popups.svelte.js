// What a host of track rows has open on top: the track menu and the add-to-playlist dialog.
export class TrackPopups {
  menu = $state(null); // {x, y, track}
  dialogTrack = $state(null);

  openMenu = (x, y, track) => (this.menu = { x, y, track });
  closeMenu = () => (this.menu = null);
  openDialog = (track) => (this.dialogTrack = track);
  closeDialog = () => (this.dialogTrack = null);
}
