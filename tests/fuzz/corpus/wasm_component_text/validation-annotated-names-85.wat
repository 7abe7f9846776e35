(component (import "[method]a.b" (func (param "x" u32))))
