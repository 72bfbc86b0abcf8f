// Served to the page as "swfobject.js": writes the player into the page. The player is the document
// served as "vidpane.swf", shown in an inline frame; the stream's address and the player's settings
// travel in the frame's address, as the parameters of a movie did.
function PlayerWriter(movie, id, width, height, background)
{
	this.movie = movie;
	this.id = id;
	this.width = width;
	this.height = height;
	this.background = background;
}

// Replaces what the element holds with the player; false when there is no such element.
PlayerWriter.prototype.write = function (elementId)
{
	var target = document.getElementById(elementId);
	if (!target)
		return false;
	var frame = document.createElement("iframe");
	frame.id = this.id;
	frame.name = this.id;
	frame.title = "Vidpane";
	frame.width = this.width;
	frame.height = this.height;
	frame.allow = "autoplay; fullscreen";
	frame.allowFullscreen = true;
	frame.style.border = "0";
	frame.style.display = "block";
	frame.style.backgroundColor = this.background;
	frame.src = this.movie;
	while (target.firstChild)
		target.removeChild(target.firstChild);
	target.appendChild(frame);
	return true;
};
