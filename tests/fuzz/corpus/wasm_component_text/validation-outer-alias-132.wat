(component $C (type $T (record (field "x" u32)))
  (type (component
    (alias outer 1 0 (type $parent))
    (type (component
      (alias outer 2 0 (type $grandparent))
    ))
  ))
  (component
    (alias outer 1 0 (type $parent))
  )
  (component $D
    (alias outer $C $T (type $aD))
    (component
      (alias outer $D $aD (type $aE))
      (type $use (tuple $aE $aE))
    )
  )
)
